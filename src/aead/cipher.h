// The AEAD-family cipher: a pre-shared key from which every salt makes a subkey,
// HKDF-SHA1(psk, salt, "ss-subkey"), and with it an AEAD (primitive.h).
//
// A Cipher holds only key material and is shared read-only by every connection; any thread may
// use it at once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "aead/errors.h"
#include "aead/primitive.h"

namespace lp::aead {

// The longest key of the family; the salt is as long as the key, and at least kMinSaltSize.
inline constexpr std::size_t kMaxKeySize = 32;
inline constexpr std::size_t kMinSaltSize = 16;
constexpr std::size_t saltSizeFor(std::size_t keySize) noexcept {
  return keySize > kMinSaltSize ? keySize : kMinSaltSize;
}
// Room for any salt of the family (the stream writer draws its salt into an array this long).
inline constexpr std::size_t kMaxSaltSize = 32;
static_assert(saltSizeFor(kMaxKeySize) <= kMaxSaltSize, "the longest key's salt must fit");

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
  // Every AEAD made takes path. A psk longer than kMaxKeySize makes none (the constructors below
  // never pass one).
  metaCipher(std::span<const std::byte> psk, MakeAEAD makeAEAD, AEAD::Path path = AEAD::Path::best);

  AeadResult Decrypter(std::span<const std::byte> salt) const override;
  AeadResult Encrypter(std::span<const std::byte> salt) const override;
  std::size_t KeySize() const override { return psk_.size(); }
  std::size_t SaltSize() const override { return saltSizeFor(psk_.size()); }
  std::error_code Rekey(AEAD& aead, std::span<const std::byte> salt) const override;

 private:
  // Fills the first KeySize() bytes of out.
  std::error_code subkey(std::span<const std::byte> salt, std::span<std::byte> out) const;

  std::vector<std::byte> psk_;
  MakeAEAD makeAEAD_;
  AEAD::Path path_;
};

struct CipherResult {
  std::shared_ptr<const Cipher> cipher;
  std::error_code ec;
};

// Family constructors (the registry's New column): AES-GCM over a 16-, 24- or 32-byte psk (else
// the AES invalid-key-size error), ChaCha20-Poly1305 over a 32-byte psk (else KeySizeError 32).
// The forms with a path are for the tests and benchmarks that compare the paths.
CipherResult AESGCM(std::span<const std::byte> psk);
CipherResult AESGCM(std::span<const std::byte> psk, AEAD::Path path);
CipherResult Chacha20Poly1305(std::span<const std::byte> psk);
CipherResult Chacha20Poly1305(std::span<const std::byte> psk, AEAD::Path path);

}  // namespace lp::aead
