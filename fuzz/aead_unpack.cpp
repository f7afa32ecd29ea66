// AEAD datagrams as a server sends them: the first byte chooses the method and the room of the
// output buffer; the rest is the datagram, opened into a separate buffer and in place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "aead/cipher.h"
#include "aead/packet.h"

namespace {

std::shared_ptr<const lp::aead::Cipher> make(unsigned which) {
  std::vector<std::byte> key(which == 2 ? 16 : 32, std::byte{0x42});
  return which == 1 ? lp::aead::Chacha20Poly1305(key).cipher : lp::aead::AESGCM(key).cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::shared_ptr<const lp::aead::Cipher> ciphers[] = {make(0), make(1), make(2)};
  const auto& cipher = *ciphers[(data[0] & 3) % 3];
  const std::span<const std::byte> pkt(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  std::vector<std::byte> dst((data[0] & 4) ? pkt.size() : pkt.size() / 2);
  auto r = lp::aead::Unpack(dst, pkt, cipher);
  if (!r.ec && (r.out.data() != dst.data() || r.out.size() > dst.size())) __builtin_trap();

  // In place, as the packet connection opens a datagram in its read buffer.
  std::vector<std::byte> buf(pkt.begin(), pkt.end());
  const std::size_t salt = cipher.SaltSize();
  if (buf.size() >= salt) {
    auto in = lp::aead::Unpack(std::span(buf).subspan(salt), buf, cipher);
    if (!in.ec && in.out.size() > buf.size() - salt) __builtin_trap();
  }
  return 0;
}
