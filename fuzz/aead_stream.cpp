// The AEAD stream reader fed what a server sends. The first byte chooses the largest read the
// connection serves (every split of the stream is reachable), the method, and the form of the
// rest: either raw bytes as they are, or payloads (each led by a length byte) sealed under the
// right key and then cut short or with one byte flipped, so the reader gets past the first tag.
// Whatever the splits, the reader must deliver exactly what the chunk codec, driven one message
// at a time over the same bytes, opens, and end with the error the contract gives for where and
// how those bytes stop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "aead/chunk.h"
#include "aead/cipher.h"
#include "aead/stream.h"
#include "core/cipher.h"
#include "net/stream_conn.h"
#include "support/memory_conn.h"

namespace {

const std::shared_ptr<const lp::aead::Cipher>& pick(unsigned which) {
  static const std::shared_ptr<const lp::aead::Cipher> ciphers[] = {
      lp::aead::AESGCM(lp::core::kdf("fuzz", 16)).cipher,
      lp::aead::Chacha20Poly1305(lp::core::kdf("fuzz", 32)).cipher,
  };
  return ciphers[which % 2];
}

// Seals the payloads described by in, as a client's writer would.
std::vector<std::byte> seal(const std::shared_ptr<const lp::aead::Cipher>& cipher,
                            std::span<const std::byte> in) {
  auto sink = std::make_unique<lp::test::ScriptedConn>();
  auto* out = sink.get();
  auto w = lp::aead::NewConn(std::move(sink), cipher);
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(std::to_integer<std::size_t>(in[0]), in.size() - 1);
    if (lp::test::run(w->writeAll(in.subspan(1, n))).ec) break;
    in = in.subspan(1 + n);
  }
  return out->written();
}

struct Delivered {
  std::vector<std::byte> bytes;
  std::error_code ec;
};

// What the codec opens from wire, message by message, and how the stream ends.
Delivered byCodec(const lp::aead::Cipher& cipher, std::vector<std::byte> wire) {
  Delivered d;
  const std::size_t salt = cipher.SaltSize();
  if (wire.size() < salt) {
    d.ec = wire.empty() ? lp::net::Errc::eof : lp::net::Errc::unexpected_eof;
    return d;
  }
  lp::aead::ChunkOpener opener(std::move(cipher.Decrypter(std::span(wire).first(salt)).aead));
  std::span<std::byte> rest = std::span(wire).subspan(salt);
  for (;;) {
    const lp::aead::ChunkOpener::Step s = opener.next(rest);
    if (s.ec) {
      d.ec = s.ec;
      return d;
    }
    if (s.used == 0) {
      d.ec = rest.empty() ? lp::net::Errc::eof : lp::net::Errc::unexpected_eof;
      return d;
    }
    d.bytes.insert(d.bytes.end(), s.bytes.begin(), s.bytes.end());
    rest = rest.subspan(s.used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t maxRead = (data[0] & 0x3F) + 1;
  const auto& cipher = pick(data[0] >> 6);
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

  const Delivered want = byCodec(*cipher, wire);
  auto conn = lp::aead::NewConn(std::make_unique<lp::test::ScriptedConn>(wire, maxRead), cipher);
  std::vector<std::byte> out(1 + data[1] % 64);
  Delivered got;
  // Every successful read serves at least one byte, and no more payload than wire bytes exists.
  for (std::size_t i = 0; i <= wire.size() + 1 && !got.ec; ++i) {
    const lp::net::IoResult r = lp::test::run(conn->readSome(out));
    got.ec = r.ec;
    if (!r.ec && (r.n == 0 || r.n > out.size())) __builtin_trap();
    got.bytes.insert(got.bytes.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  if (got.ec != want.ec || got.bytes != want.bytes) __builtin_trap();
  return 0;
}
