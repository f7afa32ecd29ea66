// The AEAD method family: the AEAD primitive (AES-GCM or ChaCha20-Poly1305, 12-byte nonce,
// 16-byte tag, empty additional data), and the cipher object that makes one per salt from a
// subkey HKDF-SHA1(psk, salt, "ss-subkey").
//
// A Cipher holds only key material and is shared read-only by every connection. An AEAD belongs to
// one direction of one connection (or to one packet wrapper) and is not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "g/crypt.h"

namespace lp::aead {

enum class Errc {
  short_packet = 1,  // "short packet"
  gcm_auth,          // "cipher: message authentication failed"
  chacha_auth,       // "chacha20poly1305: message authentication failed"
};

const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace lp::aead

namespace std {
template <>
struct is_error_code_enum<lp::aead::Errc> : true_type {};
}  // namespace std

namespace lp::aead {

// A datagram too short to hold a salt and a tag.
inline const std::error_code ErrShortPacket = make_error_code(Errc::short_packet);

// "key size error: need N bytes"; the value is N. Distinct from streamcipher's.
const std::error_category& keySizeCategory() noexcept;
inline std::error_code KeySizeError(std::size_t need) noexcept {
  return {static_cast<int>(need), keySizeCategory()};
}

// The AEAD primitive over one context of the cipher's OpenSSL implementation, re-used for every
// seal and open. Short ChaCha20-Poly1305 messages (every sealed length of the stream framing) go
// through libsodium instead; cipher.cpp gives the figures behind both choices.
class AEAD {
 public:
  enum class Kind { aesGcm, chacha20Poly1305 };
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kOverhead = 16;
  using Nonce = std::array<std::byte, kNonceSize>;

  AEAD() = default;  // empty until made by aesGCM/chacha20poly1305 or re-keyed
  AEAD(AEAD&&) noexcept = default;
  AEAD& operator=(AEAD&&) noexcept = default;
  ~AEAD();  // wipes the key copy

  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  Kind kind() const noexcept { return kind_; }
  std::size_t NonceSize() const noexcept { return kNonceSize; }
  std::size_t Overhead() const noexcept { return kOverhead; }

  // Seals plaintext into out: the ciphertext followed by the tag (plaintext.size() + 16 bytes).
  // out may start exactly where plaintext starts (in place) or not overlap it at all.
  std::error_code Seal(std::byte* out, std::span<const std::byte> plaintext, const Nonce& nonce);
  // Opens sealed (ciphertext followed by tag) into out (sealed.size() - 16 bytes), in place or not
  // overlapping. On an authentication failure out is cleared and the error is the method's
  // authentication error.
  std::error_code Open(std::byte* out, std::span<const std::byte> sealed, const Nonce& nonce);

  // Replaces the key, keeping the context (no allocation).
  std::error_code setKey(std::span<const std::byte> key);

 private:
  friend struct AeadFactory;
  struct Impl;  // the implementation's entry points for one cipher
  struct CtxFree {
    const Impl* impl;  // value-initialised (null) in an empty unique_ptr
    void operator()(void* ctx) const noexcept;
  };
  bool bySodium(std::size_t n) const noexcept;

  Kind kind_ = Kind::aesGcm;
  std::unique_ptr<void, CtxFree> ctx_;   // the implementation's context; the deleter knows which
  bool sodium_ = false;                  // short messages go through libsodium
  std::array<unsigned char, 32> key_{};  // a copy of the key for it, when sodium_
};

struct AeadResult {
  AEAD aead;
  std::error_code ec;
};

// makeAEAD constructors: AES in GCM mode over a 16-, 24- or 32-byte key (else the AES
// invalid-key-size error); ChaCha20-Poly1305 (RFC 8439) over a 32-byte key (else KeySizeError 32).
AeadResult aesGCM(std::span<const std::byte> key);
AeadResult chacha20poly1305(std::span<const std::byte> key);
using MakeAEAD = AeadResult (*)(std::span<const std::byte> key);

// HKDF (RFC 5869) over SHA-1: fills outkey (its length is the output length).
std::error_code hkdfSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> outkey);

// The AEAD-family cipher.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual AeadResult Decrypter(std::span<const std::byte> salt) const = 0;
  virtual AeadResult Encrypter(std::span<const std::byte> salt) const = 0;
  virtual std::size_t KeySize() const = 0;
  virtual std::size_t SaltSize() const = 0;
  // Turns aead into what Encrypter(salt)/Decrypter(salt) would make, re-using its context when it
  // has one: the datagram path re-keys once per datagram without allocating.
  virtual std::error_code Rekey(AEAD& aead, std::span<const std::byte> salt) const = 0;
};

class metaCipher final : public Cipher {
 public:
  metaCipher(std::span<const std::byte> psk, MakeAEAD makeAEAD);

  AeadResult Decrypter(std::span<const std::byte> salt) const override;
  AeadResult Encrypter(std::span<const std::byte> salt) const override;
  std::size_t KeySize() const override { return psk_.size(); }
  // The key size when above 16, else 16.
  std::size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }
  std::error_code Rekey(AEAD& aead, std::span<const std::byte> salt) const override;

 private:
  std::error_code subkey(std::span<const std::byte> salt, std::span<std::byte> out) const;

  std::vector<std::byte> psk_;
  MakeAEAD makeAEAD_;
};

struct CipherResult {
  std::shared_ptr<const Cipher> cipher;
  std::error_code ec;
};

// Family constructors (the registry's New column): AES-GCM over a 16-, 24- or 32-byte psk (else
// the AES invalid-key-size error), ChaCha20-Poly1305 over a 32-byte psk (else KeySizeError 32).
CipherResult AESGCM(std::span<const std::byte> psk);
CipherResult Chacha20Poly1305(std::span<const std::byte> psk);

// Nonces count up as little-endian integers: add one to the first byte, carry onwards.
void increment(std::span<std::byte> nonce) noexcept;

}  // namespace lp::aead
