#include "core/cipher.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

namespace lp::core {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lp.core"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::cipher_not_supported:
        return "cipher not supported";
    }
    return "unknown error";
  }
};

const unsigned char* uchars(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const Category category;
  return category;
}

std::vector<std::byte> kdf(std::string_view password, std::size_t keyLen) {
  constexpr std::size_t kMd5Size = 16;
  std::vector<std::byte> b;
  b.reserve((keyLen + kMd5Size - 1) / kMd5Size * kMd5Size);
  std::array<unsigned char, kMd5Size> prev{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool first = true;
  while (b.size() < keyLen) {
    unsigned int n = 0;
    // MD5 is always in the default provider; a failure here means no memory, which the
    // process cannot carry on without.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        (!first && EVP_DigestUpdate(ctx.get(), prev.data(), prev.size()) != 1) ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), prev.data(), &n) != 1 || n != kMd5Size)
      std::terminate();
    first = false;
    const auto* d = reinterpret_cast<const std::byte*>(prev.data());
    b.insert(b.end(), d, d + kMd5Size);
  }
  b.resize(keyLen);
  return b;
}

g::CryptResult ExEncrypt(std::span<const std::byte> key, std::string_view text) {
  const EVP_CIPHER* cfb = g::aesCipher("CFB", key.size());
  if (cfb == nullptr) return {{}, g::aesKeySizeError(key.size())};
  constexpr std::size_t kIvSize = 16;
  std::vector<std::byte> cipherText(kIvSize + text.size());
  if (auto ec = g::randomBytes(std::span(cipherText).first(kIvSize))) return {{}, ec};
  if (!text.empty()) {
    g::CipherCtx ctx = g::newCipherCtx();
    auto* out = reinterpret_cast<unsigned char*>(cipherText.data());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cfb, nullptr, uchars(key.data()), out) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + kIvSize, &len, uchars(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        static_cast<std::size_t>(len) != text.size())
      return {{}, g::CryptErrc::primitive_failed};
  }
  return {g::base64UrlEncode(cipherText), {}};
}

std::array<std::byte, 16> GetCryptKey(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), digest.data(), &n, EVP_sha1(), nullptr) != 1 || n < 16)
    std::terminate();
  std::array<std::byte, 16> key{};
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

}  // namespace lp::core
