#include "aead/cipher.h"

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace lp::aead {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lp.aead"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::short_packet:
        return "short packet";
      case Errc::gcm_auth:
        return "cipher: message authentication failed";
      case Errc::chacha_auth:
        return "chacha20poly1305: message authentication failed";
    }
    return "unknown error";
  }
};

class KeySizeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lp.aead.keysize"; }
  std::string message(int ev) const override {
    return "key size error: need " + std::to_string(ev) + " bytes";
  }
};

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

constexpr std::byte kSubkeyInfo[] = {std::byte{'s'}, std::byte{'s'}, std::byte{'-'},
                                     std::byte{'s'}, std::byte{'u'}, std::byte{'b'},
                                     std::byte{'k'}, std::byte{'e'}, std::byte{'y'}};
constexpr std::size_t kMaxKeySize = 32;

const std::error_code kPrimitiveFailed = g::CryptErrc::primitive_failed;

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const Category category;
  return category;
}

const std::error_category& keySizeCategory() noexcept {
  static const KeySizeCategory category;
  return category;
}

struct AeadFactory {
  static AeadResult make(AEAD::Kind kind, const EVP_CIPHER* c, std::span<const std::byte> key) {
    AEAD a;
    a.kind_ = kind;
    a.ctx_ = g::newCipherCtx();
    if (c == nullptr || !a.ctx_ ||
        EVP_CipherInit_ex(a.ctx_.get(), c, nullptr, uc(key.data()), nullptr, 1) != 1)
      return {AEAD{}, kPrimitiveFailed};
    return {std::move(a), {}};
  }
};

std::error_code AEAD::Seal(std::byte* out, std::span<const std::byte> plaintext,
                           const Nonce& nonce) {
  EVP_CIPHER_CTX* c = ctx_.get();
  const int n = static_cast<int>(plaintext.size());
  int len = 0;
  int fin = 0;
  if (c == nullptr || EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, uc(nonce.data()), 1) != 1 ||
      (n > 0 && EVP_CipherUpdate(c, uc(out), &len, uc(plaintext.data()), n) != 1) ||
      EVP_CipherFinal_ex(c, uc(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kOverhead), uc(out) + n) != 1)
    return kPrimitiveFailed;
  return {};
}

std::error_code AEAD::Open(std::byte* out, std::span<const std::byte> sealed, const Nonce& nonce) {
  const std::error_code authError = kind_ == Kind::aesGcm ? Errc::gcm_auth : Errc::chacha_auth;
  if (sealed.size() < kOverhead) return authError;
  EVP_CIPHER_CTX* c = ctx_.get();
  const std::size_t n = sealed.size() - kOverhead;
  // The tag is handed over before the in-place update can touch anything near it.
  auto* tag = const_cast<unsigned char*>(uc(sealed.data() + n));
  int len = 0;
  int fin = 0;
  if (c == nullptr || EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, uc(nonce.data()), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kOverhead), tag) != 1)
    return kPrimitiveFailed;
  if ((n > 0 && EVP_CipherUpdate(c, uc(out), &len, uc(sealed.data()), static_cast<int>(n)) != 1) ||
      EVP_CipherFinal_ex(c, uc(out) + len, &fin) != 1) {
    if (n > 0) std::memset(out, 0, n);
    return authError;
  }
  return {};
}

std::error_code AEAD::setKey(std::span<const std::byte> key) {
  EVP_CIPHER_CTX* c = ctx_.get();
  if (c == nullptr || static_cast<int>(key.size()) != EVP_CIPHER_CTX_get_key_length(c) ||
      EVP_CipherInit_ex(c, nullptr, nullptr, uc(key.data()), nullptr, -1) != 1)
    return kPrimitiveFailed;
  return {};
}

AeadResult aesGCM(std::span<const std::byte> key) {
  const EVP_CIPHER* gcm = g::aesCipher("GCM", key.size());
  if (gcm == nullptr) return {AEAD{}, g::aesKeySizeError(key.size())};
  return AeadFactory::make(AEAD::Kind::aesGcm, gcm, key);
}

AeadResult chacha20poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return {AEAD{}, KeySizeError(32)};
  static const EVP_CIPHER* const cipher = g::fetchedCipher("ChaCha20-Poly1305");
  return AeadFactory::make(AEAD::Kind::chacha20Poly1305, cipher, key);
}

std::error_code hkdfSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> outkey) {
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (hkdf == nullptr) return kPrimitiveFailed;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return kPrimitiveFailed;
  const auto octets = [](const char* key, std::span<const std::byte> b) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<std::byte*>(b.data()), b.size());
  };
  OSSL_PARAM params[5];
  std::size_t i = 0;
  params[i++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA1"), 0);
  params[i++] = octets(OSSL_KDF_PARAM_KEY, secret);
  if (!salt.empty()) params[i++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[i++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[i] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), uc(outkey.data()), outkey.size(), params) != 1)
    return kPrimitiveFailed;
  return {};
}

metaCipher::metaCipher(std::span<const std::byte> psk, MakeAEAD makeAEAD)
    : psk_(psk.begin(), psk.end()), makeAEAD_(makeAEAD) {}

std::error_code metaCipher::subkey(std::span<const std::byte> salt,
                                   std::span<std::byte> out) const {
  return hkdfSHA1(psk_, salt, kSubkeyInfo, out);
}

AeadResult metaCipher::Encrypter(std::span<const std::byte> salt) const {
  std::array<std::byte, kMaxKeySize> key{};
  const std::span<std::byte> k = std::span(key).first(KeySize());
  AeadResult r;
  if (auto ec = subkey(salt, k)) {
    r.ec = ec;
  } else {
    r = makeAEAD_(k);
  }
  OPENSSL_cleanse(key.data(), key.size());
  return r;
}

AeadResult metaCipher::Decrypter(std::span<const std::byte> salt) const { return Encrypter(salt); }

std::error_code metaCipher::Rekey(AEAD& aead, std::span<const std::byte> salt) const {
  if (!aead) {
    AeadResult r = Encrypter(salt);
    aead = std::move(r.aead);
    return r.ec;
  }
  std::array<std::byte, kMaxKeySize> key{};
  const std::span<std::byte> k = std::span(key).first(KeySize());
  std::error_code ec = subkey(salt, k);
  if (!ec) ec = aead.setKey(k);
  OPENSSL_cleanse(key.data(), key.size());
  return ec;
}

CipherResult AESGCM(std::span<const std::byte> psk) {
  if (g::aesCipher("GCM", psk.size()) == nullptr) return {nullptr, g::aesKeySizeError(psk.size())};
  return {std::make_shared<metaCipher>(psk, &aesGCM), {}};
}

CipherResult Chacha20Poly1305(std::span<const std::byte> psk) {
  if (psk.size() != 32) return {nullptr, KeySizeError(32)};
  return {std::make_shared<metaCipher>(psk, &chacha20poly1305), {}};
}

void increment(std::span<std::byte> nonce) noexcept {
  for (std::byte& b : nonce) {
    b = static_cast<std::byte>(static_cast<unsigned char>(b) + 1);
    if (b != std::byte{0}) return;
  }
}

}  // namespace lp::aead
