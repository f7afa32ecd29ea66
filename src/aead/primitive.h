// The AEAD primitive of the AEAD method family: AES-GCM or ChaCha20-Poly1305 (RFC 8439) with a
// 12-byte nonce, a 16-byte tag and no additional data, over one context re-used for every message;
// and the nonce that counts up.
//
// Two paths lead to OpenSSL, with the same bytes on the wire:
// - direct: the cipher's entry points, taken from its provider's published dispatch table and
//   called without the glue EVP adds to every call; ChaCha20-Poly1305 messages below a size go
//   through libsodium. primitive.cpp names the benchmarks behind both choices.
// - evp: the EVP interface alone, which every OpenSSL 3 build and provider serves.
// Path::best is direct unless the build asks for EVP only (CMake option LOCALPROXY_AEAD_EVP_ONLY),
// the environment does (LOCALPROXY_AEAD_EVP_ONLY=1, read once; for the tests), the provider
// publishes no entry points for the cipher, or the direct path fails a known-answer check at the
// cipher's first use. Tests and benchmarks may ask for a path by name; the direct path cannot be
// had when the build option, the provider or the check rule it out.
//
// An AEAD belongs to one direction of one connection (or to one packet wrapper) and is not
// thread-safe; any thread may make one.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace lp::aead {

class AEAD {
 public:
  enum class Kind { aesGcm, chacha20Poly1305 };
  enum class Path { best, direct, evp };
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kOverhead = 16;
  using Nonce = std::array<std::byte, kNonceSize>;

  AEAD() = default;  // empty until made by aesGCM/chacha20poly1305
  AEAD(AEAD&&) noexcept = default;
  AEAD& operator=(AEAD&&) noexcept = default;
  ~AEAD();  // wipes the key copy

  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  Kind kind() const noexcept { return kind_; }
  Path path() const noexcept { return path_; }  // direct or evp, once made
  std::size_t NonceSize() const noexcept { return kNonceSize; }
  std::size_t Overhead() const noexcept { return kOverhead; }

  // Seals plaintext into out: the ciphertext followed by the tag (plaintext.size() + 16 bytes).
  // out may start exactly where plaintext starts (in place) or not overlap it at all.
  std::error_code Seal(std::byte* out, std::span<const std::byte> plaintext, const Nonce& nonce);
  // Opens sealed (ciphertext followed by tag) into out (sealed.size() - 16 bytes), in place or not
  // overlapping. On an authentication failure out is cleared and the error is the method's
  // authentication error.
  std::error_code Open(std::byte* out, std::span<const std::byte> sealed, const Nonce& nonce);

  // Replaces the key, keeping the context and the path (no allocation).
  std::error_code setKey(std::span<const std::byte> key);

 private:
  friend struct AeadFactory;
  struct Impl;  // one cipher: its EVP cipher, its provider's entry points, its best path
  struct CtxFree {
    const Impl* impl;  // value-initialised (null) in an empty unique_ptr
    Path path;
    void operator()(void* ctx) const noexcept;
  };
  bool bySodium(std::size_t n) const noexcept;

  Kind kind_ = Kind::aesGcm;
  Path path_ = Path::evp;
  std::unique_ptr<void, CtxFree> ctx_;   // the path's context; the deleter knows which
  bool sodium_ = false;                  // short messages go through libsodium
  std::array<unsigned char, 32> key_{};  // a copy of the key for it, when sodium_
};

struct AeadResult {
  AEAD aead;
  std::error_code ec;
};

// makeAEAD constructors: AES in GCM mode over a 16-, 24- or 32-byte key (else the AES
// invalid-key-size error); ChaCha20-Poly1305 over a 32-byte key (else KeySizeError 32). Asking
// for the direct path where it cannot be had is the primitive-failed error.
AeadResult aesGCM(std::span<const std::byte> key, AEAD::Path path = AEAD::Path::best);
AeadResult chacha20poly1305(std::span<const std::byte> key, AEAD::Path path = AEAD::Path::best);
using MakeAEAD = AeadResult (*)(std::span<const std::byte> key, AEAD::Path path);

// The paths of one cipher in this process, settled at its first use.
struct Paths {
  AEAD::Path best = AEAD::Path::evp;  // what Path::best takes: direct or evp
  bool published = false;             // the provider publishes the cipher's entry points
  bool knownAnswer = false;  // the direct path through them seals and opens the known answer
  bool direct = false;       // the direct path can be had (both, and the build allows it)
};
// keySize picks the AES-GCM variant; a size it does not have gives the defaults above.
Paths pathsOf(AEAD::Kind kind, std::size_t keySize);

// Nonces count up as little-endian integers: add one to the first byte, carry onwards.
void increment(std::span<std::byte> nonce) noexcept;

}  // namespace lp::aead
