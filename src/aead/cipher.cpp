/*
 * Makes AEADs keyed for one salt from a long-lived pre-shared key. The constructor functions check
 * the key length and choose the primitive's maker; after that Encrypter, Decrypter and Rekey all
 * derive their key through subkey(), into a stack buffer that is wiped on return.
 */
#include "aead/cipher.h"

#include <array>

#include <openssl/crypto.h>

#include "aead/hkdf.h"
#include "g/crypt.h"

namespace lp::aead {
namespace {

// Spelled byte by byte so that no terminating zero enters the derivation, as it would from a
// string literal's array: nine bytes, not ten.
constexpr std::byte kSubkeyInfo[] = {std::byte{'s'}, std::byte{'s'}, std::byte{'-'},
                                     std::byte{'s'}, std::byte{'u'}, std::byte{'b'},
                                     std::byte{'k'}, std::byte{'e'}, std::byte{'y'}};

// Room for a subkey, wiped when it goes.
struct Subkey {
  std::array<std::byte, kMaxKeySize> bytes{};
  // A plain memset on a dying object could be optimised away.
  ~Subkey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const std::error_code kPrimitiveFailed = g::CryptErrc::primitive_failed;

}  // namespace

metaCipher::metaCipher(std::span<const std::byte> psk, MakeAEAD makeAEAD, AEAD::Path path)
    : psk_(psk.begin(), psk.end()), makeAEAD_(makeAEAD), path_(path) {}

std::error_code metaCipher::subkey(std::span<const std::byte> salt,
                                   std::span<std::byte> out) const {
  if (out.size() < psk_.size()) return kPrimitiveFailed;  // a psk longer than any method's
  return hkdfSHA1(psk_, salt, kSubkeyInfo, out.first(psk_.size()));
}

AeadResult metaCipher::Encrypter(std::span<const std::byte> salt) const {
  Subkey key;
  if (auto ec = subkey(salt, key.bytes)) return {AEAD{}, ec};
  return makeAEAD_(std::span(key.bytes).first(KeySize()), path_);
}

AeadResult metaCipher::Decrypter(std::span<const std::byte> salt) const { return Encrypter(salt); }

std::error_code metaCipher::Rekey(AEAD& aead, std::span<const std::byte> salt) const {
  if (!aead) {
    AeadResult r = Encrypter(salt);
    aead = std::move(r.aead);
    return r.ec;
  }
  Subkey key;
  // On failure here aead keeps its former key, so the caller must check the error before using it.
  if (auto ec = subkey(salt, key.bytes)) return ec;
  return aead.setKey(std::span(key.bytes).first(KeySize()));
}

CipherResult AESGCM(std::span<const std::byte> psk) { return AESGCM(psk, AEAD::Path::best); }

CipherResult AESGCM(std::span<const std::byte> psk, AEAD::Path path) {
  // The lookup doubles as the length check: a psk that is no AES key size finds no cipher.
  if (g::aesCipher("GCM", psk.size()) == nullptr) return {nullptr, g::aesKeySizeError(psk.size())};
  return {std::make_shared<metaCipher>(psk, &aesGCM, path), {}};
}

CipherResult Chacha20Poly1305(std::span<const std::byte> psk) {
  return Chacha20Poly1305(psk, AEAD::Path::best);
}

CipherResult Chacha20Poly1305(std::span<const std::byte> psk, AEAD::Path path) {
  if (psk.size() != kMaxKeySize) return {nullptr, KeySizeError(kMaxKeySize)};
  return {std::make_shared<metaCipher>(psk, &chacha20poly1305, path), {}};
}

}  // namespace lp::aead
