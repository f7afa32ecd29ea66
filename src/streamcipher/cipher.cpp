#include "streamcipher/cipher.h"

#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium/crypto_core_hchacha20.h>

namespace lp::streamcipher {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lp.streamcipher"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::short_packet:
        return "short packet";
    }
    return "unknown error";
  }
};

class KeySizeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lp.streamcipher.keysize"; }
  std::string message(int ev) const override {
    return "key size error: need " + std::to_string(ev) + " bytes";
  }
};

const std::error_code kPrimitiveFailed = g::CryptErrc::primitive_failed;

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// (Re)starts s as a keystream of cipher c: a fresh context, or the one s already has.
std::error_code startStream(Stream& s, const EVP_CIPHER* c, const std::byte* key,
                            const std::byte* iv, bool encrypt) {
  const int enc = encrypt ? 1 : 0;
  if (s && EVP_CIPHER_CTX_get0_cipher(s.ctx()) == c) {
    if (EVP_CipherInit_ex(s.ctx(), nullptr, nullptr, uc(key), uc(iv), enc) != 1)
      return kPrimitiveFailed;
    return {};
  }
  g::CipherCtx ctx = g::newCipherCtx();
  if (c == nullptr || !ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, uc(key), uc(iv), enc) != 1)
    return kPrimitiveFailed;
  s = Stream(std::move(ctx));
  return {};
}

StreamResult make(const Cipher& cipher, std::span<const std::byte> iv, bool encrypt) {
  StreamResult r;
  r.ec = cipher.Rekey(r.stream, iv, encrypt);
  return r;
}

const EVP_CIPHER* chacha20() {
  static const EVP_CIPHER* const c = g::fetchedCipher("ChaCha20");
  return c;
}

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const Category category;
  return category;
}

const std::error_category& keySizeCategory() noexcept {
  static const KeySizeCategory category;
  return category;
}

std::error_code Stream::XORKeyStream(std::byte* dst, std::span<const std::byte> src) {
  if (src.empty()) return {};
  int len = 0;
  if (!ctx_ ||
      EVP_CipherUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(dst), &len, uc(src.data()),
                       static_cast<int>(src.size())) != 1 ||
      static_cast<std::size_t>(len) != src.size())
    return kPrimitiveFailed;
  return {};
}

// ---- AES-CTR / AES-CFB ----

ctrStream::ctrStream(std::span<const std::byte> key) : keyLen_(key.size()) {
  std::memcpy(key_.data(), key.data(), keyLen_);
}
StreamResult ctrStream::Encrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
StreamResult ctrStream::Decrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
std::error_code ctrStream::Rekey(Stream& s, std::span<const std::byte> iv, bool) const {
  if (iv.size() != IVSize()) return kPrimitiveFailed;
  return startStream(s, g::aesCipher("CTR", keyLen_), key_.data(), iv.data(), true);
}

cfbStream::cfbStream(std::span<const std::byte> key) : keyLen_(key.size()) {
  std::memcpy(key_.data(), key.data(), keyLen_);
}
StreamResult cfbStream::Encrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
StreamResult cfbStream::Decrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, false);
}
std::error_code cfbStream::Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const {
  if (iv.size() != IVSize()) return kPrimitiveFailed;
  return startStream(s, g::aesCipher("CFB", keyLen_), key_.data(), iv.data(), encrypt);
}

// ---- ChaCha20 (12-byte nonce) ----
// OpenSSL's ChaCha20 takes a 16-byte IV: the 32-bit little-endian block counter, then the nonce.

chacha20ietfkey::chacha20ietfkey(std::span<const std::byte, 32> key) {
  std::memcpy(key_.data(), key.data(), key_.size());
}
StreamResult chacha20ietfkey::Encrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
StreamResult chacha20ietfkey::Decrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
std::error_code chacha20ietfkey::Rekey(Stream& s, std::span<const std::byte> iv, bool) const {
  if (iv.size() != IVSize()) return kPrimitiveFailed;
  std::array<std::byte, 16> counterNonce{};
  std::memcpy(counterNonce.data() + 4, iv.data(), 12);
  return startStream(s, chacha20(), key_.data(), counterNonce.data(), true);
}

// ---- XChaCha20 ----
// The inner ChaCha20 has a 64-bit counter and an 8-byte nonce. OpenSSL carries its 32-bit
// counter into the next word, so counter 0 followed by a zero word and the 8-byte nonce is that
// cipher.

xchacha20key::xchacha20key(std::span<const std::byte, 32> key) {
  std::memcpy(key_.data(), key.data(), key_.size());
}
StreamResult xchacha20key::Encrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
StreamResult xchacha20key::Decrypter(std::span<const std::byte> iv) const {
  return make(*this, iv, true);
}
std::error_code xchacha20key::Rekey(Stream& s, std::span<const std::byte> iv, bool) const {
  if (iv.size() != IVSize()) return kPrimitiveFailed;
  std::array<unsigned char, 32> subkey{};
  if (crypto_core_hchacha20(subkey.data(), uc(iv.data()), uc(key_.data()), nullptr) != 0)
    return kPrimitiveFailed;
  std::array<std::byte, 16> counterNonce{};
  std::memcpy(counterNonce.data() + 8, iv.data() + 16, 8);
  std::error_code ec = startStream(s, chacha20(), reinterpret_cast<const std::byte*>(subkey.data()),
                                   counterNonce.data(), true);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return ec;
}

// ---- constructors ----

CipherResult AESCTR(std::span<const std::byte> key) {
  if (g::aesCipher("CTR", key.size()) == nullptr) return {nullptr, g::aesKeySizeError(key.size())};
  return {std::make_shared<ctrStream>(key), {}};
}

CipherResult AESCFB(std::span<const std::byte> key) {
  if (g::aesCipher("CFB", key.size()) == nullptr) return {nullptr, g::aesKeySizeError(key.size())};
  return {std::make_shared<cfbStream>(key), {}};
}

CipherResult Chacha20IETF(std::span<const std::byte> key) {
  if (key.size() != 32) return {nullptr, KeySizeError(32)};
  return {std::make_shared<chacha20ietfkey>(key.first<32>()), {}};
}

CipherResult Xchacha20(std::span<const std::byte> key) {
  if (key.size() != 32) return {nullptr, KeySizeError(32)};
  return {std::make_shared<xchacha20key>(key.first<32>()), {}};
}

}  // namespace lp::streamcipher
