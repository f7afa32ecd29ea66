#include "aead/hkdf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "g/crypt.h"

namespace lp::aead {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

// An HMAC-SHA1 context of this thread, made on its first use; null when OpenSSL has none.
EVP_MAC_CTX* hmacSha1() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kMaxBlocks = 255;  // the counter is one byte

// out = HMAC-SHA1(key, the parts one after the other).
bool hmac(EVP_MAC_CTX* c, std::span<const unsigned char> key,
          std::initializer_list<std::span<const unsigned char>> parts, unsigned char* out) {
  if (EVP_MAC_init(c, key.data(), key.size(), nullptr) != 1) return false;
  for (const auto& part : parts) {
    if (!part.empty() && EVP_MAC_update(c, part.data(), part.size()) != 1) return false;
  }
  std::size_t len = 0;
  return EVP_MAC_final(c, out, &len, kSha1Size) == 1 && len == kSha1Size;
}

std::span<const unsigned char> bytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const unsigned char*>(b.data()), b.size()};
}

}  // namespace

// Extract and expand written out over a reused HMAC context: OpenSSL 3.0's HKDF fetches HMAC and
// SHA-1 by name again on every derivation, a large part of the work of opening a tunnel
// connection, which makes two subkeys (benchmarks setup_write/<method>, setup_read/<method>).
std::error_code hkdfSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> outkey) {
  EVP_MAC_CTX* c = hmacSha1();
  if (c == nullptr || outkey.size() > kMaxBlocks * kSha1Size) return g::CryptErrc::primitive_failed;
  // Extract: PRK = HMAC(salt, secret); a salt not given is HashLen zeros.
  std::array<unsigned char, kSha1Size> prk{};
  std::array<unsigned char, kSha1Size> t{};
  const std::span<const unsigned char> saltBytes =
      salt.empty() ? std::span<const unsigned char>(t) : bytes(salt);
  bool ok = hmac(c, saltBytes, {bytes(secret)}, prk.data());
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), the output their concatenation.
  std::span<const unsigned char> prev;
  for (std::size_t done = 0, i = 1; ok && done < outkey.size(); ++i) {
    const unsigned char counter = static_cast<unsigned char>(i);
    ok = hmac(c, prk, {prev, bytes(info), {&counter, 1}}, t.data());
    const std::size_t n = std::min(kSha1Size, outkey.size() - done);
    if (ok) std::memcpy(outkey.data() + done, t.data(), n);
    done += n;
    prev = t;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  return ok ? std::error_code{} : g::CryptErrc::primitive_failed;
}

}  // namespace lp::aead
