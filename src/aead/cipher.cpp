#include "aead/cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>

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

// EVP_CipherInit_ex asks the implementation for the IV length through its parameter interface on
// every call (OpenSSL 3.0 forgets the cached length at each init), and EVP_CIPHER_CTX_ctrl wraps
// each tag transfer in a parameter array of its own. For the 2-byte length that starts every
// stream chunk that glue costs as much as the sealing itself, so the AEAD calls the entry points
// EVP forwards to, taken from the provider's published dispatch table. Measured on a Xeon with
// AVX-512 (OpenSSL 3.0.19): sealing 2 bytes with AES-128-GCM takes 94 ns instead of 182, 16383
// bytes ~80 ns less than through EVP.
struct AEAD::Impl {
  const EVP_CIPHER* cipher = nullptr;  // fetched once, kept for the life of the process
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  std::size_t keyLength = 0;

  bool complete() const noexcept {
    return newctx && freectx && encryptInit && decryptInit && update && final && getParams &&
           setParams;
  }

  // The entry points of the provider algorithm that cipher was fetched from; incomplete (see
  // complete()) when there is none.
  static Impl of(const EVP_CIPHER* cipher) {
    Impl impl;
    impl.cipher = cipher;
    if (cipher == nullptr) return impl;
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
    int noCache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
      const std::string_view names = a->algorithm_names;
      if (!EVP_CIPHER_is_a(cipher, std::string(names.substr(0, names.find(':'))).c_str())) continue;
      for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
        switch (f->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX:
            impl.newctx = OSSL_FUNC_cipher_newctx(f);
            break;
          case OSSL_FUNC_CIPHER_FREECTX:
            impl.freectx = OSSL_FUNC_cipher_freectx(f);
            break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            impl.encryptInit = OSSL_FUNC_cipher_encrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            impl.decryptInit = OSSL_FUNC_cipher_decrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            impl.update = OSSL_FUNC_cipher_update(f);
            break;
          case OSSL_FUNC_CIPHER_FINAL:
            impl.final = OSSL_FUNC_cipher_final(f);
            break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            impl.getParams = OSSL_FUNC_cipher_get_ctx_params(f);
            break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            impl.setParams = OSSL_FUNC_cipher_set_ctx_params(f);
            break;
        }
      }
      break;
    }
    if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    impl.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    impl.keyLength = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
    return impl;
  }
};

void AEAD::CtxFree::operator()(void* ctx) const noexcept { impl->freectx(ctx); }

AEAD::~AEAD() { OPENSSL_cleanse(key_.data(), key_.size()); }

namespace {

// libsodium seals and opens ChaCha20-Poly1305 messages below this size, which covers every sealed
// length of the stream framing. OpenSSL's AVX-512 ChaCha20 makes the ordinary code around it
// stall: a 2-byte message takes ~600 ns through OpenSSL (~340 ns with AVX-512 masked off, at the
// price of 8.6 us instead of 5.4 for 16383 bytes) and ~300 ns through libsodium, which stays ahead
// up to about 1 KiB; past that OpenSSL's wide code wins (16383 bytes: 5.4 us against 10.9 us).
// Framed ChaCha20-Poly1305 streams gain 3-4% writing, 1-3% reading (cipher_bench).
constexpr std::size_t kSodiumBelow = 1024;

// Ready when libsodium has picked its implementations for this CPU.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

struct AeadFactory {
  static AeadResult make(AEAD::Kind kind, const AEAD::Impl& impl, std::span<const std::byte> key) {
    AEAD a;
    a.kind_ = kind;
    if (!impl.complete()) return {AEAD{}, kPrimitiveFailed};
    a.ctx_ = std::unique_ptr<void, AEAD::CtxFree>(impl.newctx(impl.provctx), {&impl});
    if (!a.ctx_) return {AEAD{}, kPrimitiveFailed};
    a.sodium_ = kind == AEAD::Kind::chacha20Poly1305 && sodiumReady();
    if (auto ec = a.setKey(key)) return {AEAD{}, ec};
    return {std::move(a), {}};
  }

  // One table per cipher, made on first use and kept for the life of the process.
  static const AEAD::Impl& gcm(std::size_t keySize) {
    static const AEAD::Impl impls[] = {AEAD::Impl::of(g::aesCipher("GCM", 16)),
                                       AEAD::Impl::of(g::aesCipher("GCM", 24)),
                                       AEAD::Impl::of(g::aesCipher("GCM", 32))};
    return impls[(keySize - 16) / 8];
  }
  static const AEAD::Impl& chacha() {
    static const AEAD::Impl impl = AEAD::Impl::of(g::fetchedCipher("ChaCha20-Poly1305"));
    return impl;
  }
};

bool AEAD::bySodium(std::size_t n) const noexcept { return sodium_ && n < kSodiumBelow; }

std::error_code AEAD::Seal(std::byte* out, std::span<const std::byte> plaintext,
                           const Nonce& nonce) {
  if (!ctx_) return kPrimitiveFailed;
  const std::size_t n = plaintext.size();
  if (bySodium(n)) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(uc(out), uc(out + n), nullptr,
                                                       uc(plaintext.data()), n, nullptr, 0, nullptr,
                                                       uc(nonce.data()), key_.data());
    return {};
  }
  const Impl& impl = *ctx_.get_deleter().impl;
  void* c = ctx_.get();
  std::size_t len = 0;
  std::size_t fin = 0;
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, uc(out + n), kOverhead),
      OSSL_PARAM_construct_end()};
  if (impl.encryptInit(c, nullptr, 0, uc(nonce.data()), kNonceSize, nullptr) != 1 ||
      (n > 0 && impl.update(c, uc(out), &len, n, uc(plaintext.data()), n) != 1) ||
      impl.final(c, uc(out) + len, &fin, n - len) != 1 || impl.getParams(c, tag) != 1)
    return kPrimitiveFailed;
  return {};
}

std::error_code AEAD::Open(std::byte* out, std::span<const std::byte> sealed, const Nonce& nonce) {
  const std::error_code authError = kind_ == Kind::aesGcm ? Errc::gcm_auth : Errc::chacha_auth;
  if (sealed.size() < kOverhead) return authError;
  if (!ctx_) return kPrimitiveFailed;
  const std::size_t n = sealed.size() - kOverhead;
  if (bySodium(n)) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(uc(out), nullptr, uc(sealed.data()), n,
                                                           uc(sealed.data() + n), nullptr, 0,
                                                           uc(nonce.data()), key_.data()) != 0) {
      if (n > 0) std::memset(out, 0, n);
      return authError;
    }
    return {};
  }
  const Impl& impl = *ctx_.get_deleter().impl;
  void* c = ctx_.get();
  // The tag is handed over before the in-place update can touch anything near it.
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<unsigned char*>(uc(sealed.data() + n)), kOverhead),
      OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  std::size_t fin = 0;
  if (impl.decryptInit(c, nullptr, 0, uc(nonce.data()), kNonceSize, nullptr) != 1 ||
      impl.setParams(c, tag) != 1)
    return kPrimitiveFailed;
  if ((n > 0 && impl.update(c, uc(out), &len, n, uc(sealed.data()), n) != 1) ||
      impl.final(c, uc(out) + len, &fin, n - len) != 1) {
    if (n > 0) std::memset(out, 0, n);
    return authError;
  }
  return {};
}

std::error_code AEAD::setKey(std::span<const std::byte> key) {
  if (!ctx_) return kPrimitiveFailed;
  const Impl& impl = *ctx_.get_deleter().impl;
  if (key.size() != impl.keyLength ||
      impl.encryptInit(ctx_.get(), uc(key.data()), key.size(), nullptr, 0, nullptr) != 1)
    return kPrimitiveFailed;
  if (sodium_) std::memcpy(key_.data(), key.data(), key_.size());
  return {};
}

AeadResult aesGCM(std::span<const std::byte> key) {
  if (g::aesCipher("GCM", key.size()) == nullptr) return {AEAD{}, g::aesKeySizeError(key.size())};
  return AeadFactory::make(AEAD::Kind::aesGcm, AeadFactory::gcm(key.size()), key);
}

AeadResult chacha20poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return {AEAD{}, KeySizeError(32)};
  return AeadFactory::make(AEAD::Kind::chacha20Poly1305, AeadFactory::chacha(), key);
}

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
  return {uc(b.data()), b.size()};
}

}  // namespace

// Extract and expand written out over a reused HMAC context: OpenSSL 3.0's HKDF fetches HMAC and
// SHA-1 by name again on every derivation, which made up a third of the user-space work of
// opening a tunnel connection (two subkeys each).
std::error_code hkdfSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> outkey) {
  EVP_MAC_CTX* c = hmacSha1();
  if (c == nullptr || outkey.size() > 255 * kSha1Size) return kPrimitiveFailed;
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
  return ok ? std::error_code{} : kPrimitiveFailed;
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
