// Stream-cipher datagrams as a server sends them: the first byte chooses the method and the room
// of the output buffer; the rest is the datagram, opened into a separate buffer and in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "streamcipher/cipher.h"
#include "streamcipher/packet.h"

namespace {

std::shared_ptr<const lp::streamcipher::Cipher> make(unsigned which) {
  const std::vector<std::byte> key(32, std::byte{0x42});
  switch (which) {
    case 0:
      return lp::streamcipher::AESCTR(key).cipher;
    case 1:
      return lp::streamcipher::AESCFB(key).cipher;
    case 2:
      return lp::streamcipher::Chacha20IETF(key).cipher;
    default:
      return lp::streamcipher::Xchacha20(key).cipher;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::shared_ptr<const lp::streamcipher::Cipher> ciphers[] = {make(0), make(1),
                                                                            make(2), make(3)};
  const auto& cipher = *ciphers[data[0] & 3];
  const std::span<const std::byte> pkt(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  std::vector<std::byte> dst((data[0] & 4) ? pkt.size() : pkt.size() / 2);
  auto r = lp::streamcipher::Unpack(dst, pkt, cipher);
  if (!r.ec && r.out.size() > dst.size()) __builtin_trap();

  std::vector<std::byte> buf(pkt.begin(), pkt.end());
  const std::size_t iv = cipher.IVSize();
  if (buf.size() >= iv) {
    auto in = lp::streamcipher::Unpack(std::span(buf).subspan(iv), buf, cipher);
    if (!in.ec && in.out.size() > buf.size() - iv) __builtin_trap();
  }
  return 0;
}
