#include "aead/primitive.h"

#include <cstdlib>
#include <cstring>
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

#include "aead/errors.h"
#include "g/crypt.h"

namespace lp::aead {
namespace {

const std::error_code kPrimitiveFailed = g::CryptErrc::primitive_failed;

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

constexpr std::size_t kNonceSize = AEAD::kNonceSize;
constexpr std::size_t kTagSize = AEAD::kOverhead;
constexpr int kTagInt = static_cast<int>(kTagSize);

#ifdef LOCALPROXY_AEAD_EVP_ONLY
constexpr bool kBuildEvpOnly = true;
#else
constexpr bool kBuildEvpOnly = false;
#endif

bool environmentEvpOnly() {
  static const bool evpOnly = [] {
    const char* v = std::getenv("LOCALPROXY_AEAD_EVP_ONLY");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return evpOnly;
}

// libsodium seals and opens ChaCha20-Poly1305 messages below this size on the direct path, which
// covers every sealed length of the stream framing: on CPUs where OpenSSL's wide ChaCha20 code
// makes the ordinary code around a short message stall (AVX-512), libsodium is ahead on short
// messages, and OpenSSL past a size near this one. How far each is ahead depends on the CPU:
// seal_bytes/AEAD_CHACHA20_POLY1305/direct/<n> against .../evp/<n> on both sides of this size, and
// framed_write/AEAD_CHACHA20_POLY1305 against framed_write_evp/AEAD_CHACHA20_POLY1305 for the
// framing as a whole.
constexpr std::size_t kSodiumBelow = 1024;

// Ready when libsodium has picked its implementations for this CPU.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The direct path. EVP_CipherInit_ex asks the implementation for the IV length through its
// parameter interface on every call (OpenSSL 3.0 forgets the cached length at each init), and
// EVP_CIPHER_CTX_ctrl wraps each tag transfer in a parameter array of its own. For the 2-byte
// length that starts every stream chunk that glue costs as much as the sealing itself, so the
// direct path calls the entry points EVP forwards to. Benchmarks: framed_write/<method> against
// framed_write_evp/<method> (and framed_read against framed_read_evp) for the framing, raw_seal
// against evp_seal for whole chunks.
struct Dispatch {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;

  bool complete() const noexcept {
    return newctx && freectx && encryptInit && decryptInit && update && final && getParams &&
           setParams;
  }

  // The entry points of the provider algorithm that cipher was fetched from; incomplete when
  // the provider publishes none.
  static Dispatch of(const EVP_CIPHER* cipher) {
    Dispatch d;
    if (cipher == nullptr) return d;
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
    int noCache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
      const std::string_view names = a->algorithm_names;
      if (!EVP_CIPHER_is_a(cipher, std::string(names.substr(0, names.find(':'))).c_str())) continue;
      for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
        switch (f->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX:
            d.newctx = OSSL_FUNC_cipher_newctx(f);
            break;
          case OSSL_FUNC_CIPHER_FREECTX:
            d.freectx = OSSL_FUNC_cipher_freectx(f);
            break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            d.encryptInit = OSSL_FUNC_cipher_encrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            d.decryptInit = OSSL_FUNC_cipher_decrypt_init(f);
            break;
          case OSSL_FUNC_CIPHER_UPDATE:
            d.update = OSSL_FUNC_cipher_update(f);
            break;
          case OSSL_FUNC_CIPHER_FINAL:
            d.final = OSSL_FUNC_cipher_final(f);
            break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            d.getParams = OSSL_FUNC_cipher_get_ctx_params(f);
            break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            d.setParams = OSSL_FUNC_cipher_set_ctx_params(f);
            break;
        }
      }
      break;
    }
    if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    d.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    return d;
  }
};

enum class Opened { ok, failed, forged };

// Both paths: out receives n bytes of ciphertext and then the tag; in is out or apart from it.
bool directSeal(const Dispatch& d, void* c, unsigned char* out, const unsigned char* in,
                std::size_t n, const unsigned char* nonce) {
  std::size_t len = 0;
  std::size_t fin = 0;
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, kTagSize),
      OSSL_PARAM_construct_end()};
  return d.encryptInit(c, nullptr, 0, nonce, kNonceSize, nullptr) == 1 &&
         (n == 0 || d.update(c, out, &len, n, in, n) == 1) &&
         d.final(c, out + len, &fin, n - len) == 1 && d.getParams(c, tag) == 1;
}

bool evpSeal(EVP_CIPHER_CTX* c, unsigned char* out, const unsigned char* in, std::size_t n,
             const unsigned char* nonce) {
  int len = 0;
  int fin = 0;
  return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
         (n == 0 || EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)) == 1) &&
         EVP_CipherFinal_ex(c, out + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagInt, out + n) == 1;
}

// Both paths: in holds n bytes of ciphertext and then the tag; out receives the n plaintext bytes.
// The tag is handed over before the in-place update can touch anything near it.
Opened directOpen(const Dispatch& d, void* c, unsigned char* out, const unsigned char* in,
                  std::size_t n, const unsigned char* nonce) {
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(
                          OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<unsigned char*>(in + n), kTagSize),
                      OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  std::size_t fin = 0;
  if (d.decryptInit(c, nullptr, 0, nonce, kNonceSize, nullptr) != 1 || d.setParams(c, tag) != 1)
    return Opened::failed;
  if ((n > 0 && d.update(c, out, &len, n, in, n) != 1) || d.final(c, out + len, &fin, n - len) != 1)
    return Opened::forged;
  return Opened::ok;
}

Opened evpOpen(EVP_CIPHER_CTX* c, unsigned char* out, const unsigned char* in, std::size_t n,
               const unsigned char* nonce) {
  int len = 0;
  int fin = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagInt, const_cast<unsigned char*>(in + n)) !=
          1)
    return Opened::failed;
  if ((n > 0 && EVP_CipherUpdate(c, out, &len, in, static_cast<int>(n)) != 1) ||
      EVP_CipherFinal_ex(c, out + len, &fin) != 1)
    return Opened::forged;
  return Opened::ok;
}

// The known answer each cipher's direct path must give before it is trusted: an all-zero key of
// the cipher's size and an all-zero nonce seal 16 zero bytes to this ciphertext and tag. The
// AES-GCM answers are test cases 2, 8 and 14 of the revised GCM submission to NIST; the
// ChaCha20-Poly1305 ciphertext is RFC 8439's ChaCha20 block for that key and nonce at counter 1
// (appendix A.1, test vector 2), its tag what EVP and libsodium both compute.
struct KnownAnswer {
  AEAD::Kind kind;
  std::size_t keySize;
  unsigned char sealed[16 + kTagSize];
};
constexpr KnownAnswer kKnownAnswers[] = {
    {AEAD::Kind::aesGcm, 16, {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92, 0xf3, 0x28, 0xc2,
                              0xb9, 0x71, 0xb2, 0xfe, 0x78, 0xab, 0x6e, 0x47, 0xd4, 0x2c, 0xec,
                              0x13, 0xbd, 0xf5, 0x3a, 0x67, 0xb2, 0x12, 0x57, 0xbd, 0xdf}},
    {AEAD::Kind::aesGcm, 24, {0x98, 0xe7, 0x24, 0x7c, 0x07, 0xf0, 0xfe, 0x41, 0x1c, 0x26, 0x7e,
                              0x43, 0x84, 0xb0, 0xf6, 0x00, 0x2f, 0xf5, 0x8d, 0x80, 0x03, 0x39,
                              0x27, 0xab, 0x8e, 0xf4, 0xd4, 0x58, 0x75, 0x14, 0xf0, 0xfb}},
    {AEAD::Kind::aesGcm, 32, {0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5,
                              0xd3, 0xba, 0xf3, 0x9d, 0x18, 0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99,
                              0x6b, 0xf0, 0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19}},
    {AEAD::Kind::chacha20Poly1305, 32, {0x9f, 0x07, 0xe7, 0xbe, 0x55, 0x51, 0x38, 0x7a,
                                        0x98, 0xba, 0x97, 0x7c, 0x73, 0x2d, 0x08, 0x0d,
                                        0xc3, 0x4a, 0x88, 0x04, 0x73, 0x20, 0xf5, 0x2a,
                                        0xa2, 0xc6, 0x68, 0x3e, 0xf8, 0x08, 0x4d, 0x2f}},
};

// Seals the known answer's plaintext through d on a context of its own, opens the result in
// place, and refuses it with one tag bit changed.
bool knownAnswerHolds(const Dispatch& d, AEAD::Kind kind, std::size_t keySize) {
  const KnownAnswer* want = nullptr;
  for (const KnownAnswer& k : kKnownAnswers)
    if (k.kind == kind && k.keySize == keySize) want = &k;
  if (want == nullptr) return false;
  void* c = d.newctx(d.provctx);
  if (c == nullptr) return false;
  const unsigned char key[32] = {};
  const unsigned char nonce[kNonceSize] = {};
  const unsigned char zeros[16] = {};
  unsigned char buf[sizeof want->sealed] = {};
  bool ok = d.encryptInit(c, key, keySize, nullptr, 0, nullptr) == 1 &&
            directSeal(d, c, buf, zeros, sizeof zeros, nonce) &&
            std::memcmp(buf, want->sealed, sizeof buf) == 0 &&
            directOpen(d, c, buf, buf, sizeof zeros, nonce) == Opened::ok &&
            std::memcmp(buf, zeros, sizeof zeros) == 0;
  if (ok) {
    std::memcpy(buf, want->sealed, sizeof buf);
    buf[sizeof buf - 1] ^= 1;
    ok = directOpen(d, c, buf, buf, sizeof zeros, nonce) == Opened::forged;
  }
  d.freectx(c);
  return ok;
}

}  // namespace

struct AEAD::Impl {
  AEAD::Kind kind = AEAD::Kind::aesGcm;
  const EVP_CIPHER* cipher = nullptr;  // fetched once, kept for the life of the process
  std::size_t keyLength = 0;
  Dispatch dispatch;
  Paths paths;

  Impl(AEAD::Kind k, const EVP_CIPHER* c) : kind(k), cipher(c) {
    if (cipher == nullptr) return;
    keyLength = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
    dispatch = Dispatch::of(cipher);
    paths.published = dispatch.complete();
    paths.knownAnswer = paths.published && knownAnswerHolds(dispatch, kind, keyLength);
    paths.direct = paths.knownAnswer && !kBuildEvpOnly;
    paths.best = paths.direct && !environmentEvpOnly() ? Path::direct : Path::evp;
  }
};

void AEAD::CtxFree::operator()(void* ctx) const noexcept {
  if (path == Path::direct) {
    impl->dispatch.freectx(ctx);
  } else {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));
  }
}

AEAD::~AEAD() { OPENSSL_cleanse(key_.data(), key_.size()); }

struct AeadFactory {
  static AeadResult make(const AEAD::Impl& impl, AEAD::Path path, std::span<const std::byte> key) {
    if (impl.cipher == nullptr) return {AEAD{}, kPrimitiveFailed};
    if (path == AEAD::Path::best) path = impl.paths.best;
    if (path == AEAD::Path::direct && !impl.paths.direct) return {AEAD{}, kPrimitiveFailed};
    AEAD a;
    a.kind_ = impl.kind;
    a.path_ = path;
    void* ctx = nullptr;
    if (path == AEAD::Path::direct) {
      ctx = impl.dispatch.newctx(impl.dispatch.provctx);
    } else if (EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new(); c != nullptr) {
      ctx = c;
      if (EVP_CipherInit_ex(c, impl.cipher, nullptr, nullptr, nullptr, 1) != 1) ctx = nullptr;
      if (ctx == nullptr) EVP_CIPHER_CTX_free(c);
    }
    if (ctx == nullptr) return {AEAD{}, kPrimitiveFailed};
    a.ctx_ = std::unique_ptr<void, AEAD::CtxFree>(ctx, {&impl, path});
    a.sodium_ =
        path == AEAD::Path::direct && impl.kind == AEAD::Kind::chacha20Poly1305 && sodiumReady();
    if (auto ec = a.setKey(key)) return {AEAD{}, ec};
    return {std::move(a), {}};
  }

  static AeadResult aesGCM(std::span<const std::byte> key, AEAD::Path path) {
    const AEAD::Impl* impl = gcm(key.size());
    if (impl == nullptr || impl->cipher == nullptr) return {AEAD{}, g::aesKeySizeError(key.size())};
    return make(*impl, path, key);
  }

  // One per cipher, made on first use and kept for the life of the process.
  static const AEAD::Impl* gcm(std::size_t keySize) {
    static const AEAD::Impl impls[] = {{AEAD::Kind::aesGcm, g::aesCipher("GCM", 16)},
                                       {AEAD::Kind::aesGcm, g::aesCipher("GCM", 24)},
                                       {AEAD::Kind::aesGcm, g::aesCipher("GCM", 32)}};
    if (keySize != 16 && keySize != 24 && keySize != 32) return nullptr;
    return &impls[(keySize - 16) / 8];
  }
  static const AEAD::Impl* chacha() {
    static const AEAD::Impl impl{AEAD::Kind::chacha20Poly1305,
                                 g::fetchedCipher("ChaCha20-Poly1305")};
    return &impl;
  }
  static Paths paths(AEAD::Kind kind, std::size_t keySize) {
    const AEAD::Impl* impl = kind == AEAD::Kind::aesGcm ? gcm(keySize)
                             : keySize == 32            ? chacha()
                                                        : nullptr;
    return impl != nullptr ? impl->paths : Paths{};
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
  const bool ok = path_ == Path::direct
                      ? directSeal(ctx_.get_deleter().impl->dispatch, ctx_.get(), uc(out),
                                   uc(plaintext.data()), n, uc(nonce.data()))
                      : evpSeal(static_cast<EVP_CIPHER_CTX*>(ctx_.get()), uc(out),
                                uc(plaintext.data()), n, uc(nonce.data()));
  return ok ? std::error_code{} : kPrimitiveFailed;
}

std::error_code AEAD::Open(std::byte* out, std::span<const std::byte> sealed, const Nonce& nonce) {
  const std::error_code authError = kind_ == Kind::aesGcm ? Errc::gcm_auth : Errc::chacha_auth;
  if (sealed.size() < kOverhead) return authError;
  if (!ctx_) return kPrimitiveFailed;
  const std::size_t n = sealed.size() - kOverhead;
  Opened opened;
  if (bySodium(n)) {
    opened = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                 uc(out), nullptr, uc(sealed.data()), n, uc(sealed.data() + n), nullptr, 0,
                 uc(nonce.data()), key_.data()) == 0
                 ? Opened::ok
                 : Opened::forged;
  } else if (path_ == Path::direct) {
    opened = directOpen(ctx_.get_deleter().impl->dispatch, ctx_.get(), uc(out), uc(sealed.data()),
                        n, uc(nonce.data()));
  } else {
    opened = evpOpen(static_cast<EVP_CIPHER_CTX*>(ctx_.get()), uc(out), uc(sealed.data()), n,
                     uc(nonce.data()));
  }
  switch (opened) {
    case Opened::ok:
      return {};
    case Opened::failed:
      return kPrimitiveFailed;
    case Opened::forged:
      break;
  }
  if (n > 0) std::memset(out, 0, n);
  return authError;
}

std::error_code AEAD::setKey(std::span<const std::byte> key) {
  if (!ctx_) return kPrimitiveFailed;
  const Impl& impl = *ctx_.get_deleter().impl;
  if (key.size() != impl.keyLength) return kPrimitiveFailed;
  const bool ok = path_ == Path::direct
                      ? impl.dispatch.encryptInit(ctx_.get(), uc(key.data()), key.size(), nullptr,
                                                  0, nullptr) == 1
                      : EVP_CipherInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx_.get()), nullptr,
                                          nullptr, uc(key.data()), nullptr, 1) == 1;
  if (!ok) return kPrimitiveFailed;
  if (sodium_) std::memcpy(key_.data(), key.data(), key_.size());
  return {};
}

AeadResult aesGCM(std::span<const std::byte> key, AEAD::Path path) {
  return AeadFactory::aesGCM(key, path);
}

AeadResult chacha20poly1305(std::span<const std::byte> key, AEAD::Path path) {
  if (key.size() != 32) return {AEAD{}, KeySizeError(32)};
  return AeadFactory::make(*AeadFactory::chacha(), path, key);
}

Paths pathsOf(AEAD::Kind kind, std::size_t keySize) { return AeadFactory::paths(kind, keySize); }

void increment(std::span<std::byte> nonce) noexcept {
  for (std::byte& b : nonce) {
    b = static_cast<std::byte>(static_cast<unsigned char>(b) + 1);
    if (b != std::byte{0}) return;
  }
}

}  // namespace lp::aead
