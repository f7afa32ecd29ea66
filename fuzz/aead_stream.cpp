// The AEAD stream reader fed what a server sends. The first byte chooses the largest read the
// connection serves (every split of the stream is reachable), the method, and the form of the
// rest: either raw bytes as they are, or payloads (each led by a length byte) sealed under the
// right key and then cut short or with one byte flipped, so the reader gets past the first tag.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/cipher.h"
#include "net/stream_conn.h"
#include "support/memory_conn.h"

namespace {

const std::shared_ptr<const lp::core::Cipher>& pick(unsigned which) {
  static const std::shared_ptr<const lp::core::Cipher> ciphers[] = {
      lp::core::PickCipher("aes-128-gcm", {}, "fuzz").cipher,
      lp::core::PickCipher("chacha20-ietf-poly1305", {}, "fuzz").cipher,
  };
  return ciphers[which % 2];
}

// Seals the payloads described by in, as a client's writer would.
std::vector<std::byte> seal(const lp::core::Cipher& cipher, std::span<const std::byte> in) {
  auto sink = std::make_unique<lp::test::ScriptedConn>();
  auto* out = sink.get();
  auto w = cipher.StreamConn(std::move(sink));
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(std::to_integer<std::size_t>(in[0]), in.size() - 1);
    if (lp::test::run(w->writeAll(in.subspan(1, n))).ec) break;
    in = in.subspan(1 + n);
  }
  return out->written();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t maxRead = (data[0] & 0x3F) + 1;
  const auto& cipher = *pick(data[0] >> 6);
  const bool sealed = data[0] & 0x80;
  // Where to cut or flip a sealed stream, counted from its end.
  const std::size_t mark = data[1];
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 2), size - 2);

  std::vector<std::byte> wire;
  if (sealed) {
    wire = seal(cipher, rest);
    if (mark != 0 && mark <= wire.size()) {
      if (mark & 1) {
        wire.resize(wire.size() - mark);
      } else {
        wire[wire.size() - mark] ^= std::byte{0x5A};
      }
    }
  } else {
    wire.assign(rest.begin(), rest.end());
  }

  auto conn = cipher.StreamConn(std::make_unique<lp::test::ScriptedConn>(std::move(wire), maxRead));
  std::vector<std::byte> out(1 + data[1] % 64);
  for (int i = 0; i < 4096; ++i) {
    auto r = lp::test::run(conn->readSome(out));
    if (r.ec) break;
    if (r.n == 0 || r.n > out.size()) __builtin_trap();  // readSome serves at least one byte
  }
  return 0;
}
