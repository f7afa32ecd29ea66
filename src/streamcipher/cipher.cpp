/*
 * Turns a key and an IV into a running AES or ChaCha keystream on an OpenSSL context. A
 * constructor function checks the key length and returns a shared Cipher; its Rekey checks the IV,
 * lays it out as OpenSSL expects and passes it with the key to startStream, which resets the
 * context a Stream holds or gives it a new one. XORKeyStream then draws on that context, so a
 * Stream needs a successful Rekey first. The running state sits in the Stream, and a Cipher stays
 * unchanged after construction.
 */
#include "streamcipher/cipher.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium/crypto_core_hchacha20.h>

#include "net/error_category.h"

namespace lp::streamcipher {
namespace {

constexpr const char* kMessages[] = {"short packet"};
// Codes count from 1, so the last one equals the number of messages; a code added at the end needs
// its text and its name here.
static_assert(std::size(kMessages) == static_cast<std::size_t>(Errc::short_packet),
              "one message for each code");

// Stands for library failures, IVs of the wrong length and Streams without a context alike.
const std::error_code kPrimitiveFailed = g::CryptErrc::primitive_failed;

const unsigned char* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// OpenSSL's ChaCha20 takes a 16-byte IV: the 32-bit little-endian block counter, then a 12-byte
// nonce. Its counter carries into the next word, so a zero counter word, a zero word and an
// 8-byte nonce make the ChaCha20 with a 64-bit counter that XChaCha20 runs.
constexpr std::size_t kChachaIvSize = 16;
constexpr std::size_t kCounterSize = 4;
constexpr std::size_t kLongCounterSize = 8;
// XChaCha20's IV: HChaCha20's 16-byte input, then the inner ChaCha20's 8-byte nonce.
constexpr std::size_t kHChachaInputSize = 16;
// 16 + (16 - 8) = 24: what follows HChaCha20's input exactly fills the room the long counter
// leaves.
static_assert(kHChachaInputSize + kChachaIvSize - kLongCounterSize == xchacha20key::kNonceSize);
static_assert(kCounterSize + chacha20ietfkey::kNonceSize == kChachaIvSize);

// (Re)starts s as a keystream of cipher c: a fresh context, or the one s already has.
std::error_code startStream(Stream& s, const EVP_CIPHER* c, const std::byte* key,
                            const std::byte* iv, bool encrypt) {
  const int enc = encrypt ? 1 : 0;
  // The null cipher argument keeps the context's cipher and allocation while key and IV are both
  // replaced. A Stream last used with another cipher takes the path below. After a failed reset s
  // still holds its context, so callers must go by the error.
  if (s && EVP_CIPHER_CTX_get0_cipher(s.ctx()) == c) {
    if (EVP_CipherInit_ex(s.ctx(), nullptr, nullptr, uc(key), uc(iv), enc) != 1)
      return kPrimitiveFailed;
    return {};
  }
  g::CipherCtx ctx = g::newCipherCtx();
  if (c == nullptr || !ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, uc(key), uc(iv), enc) != 1)
    return kPrimitiveFailed;
  // Assigned only after the init succeeded, so a failure above leaves s as it was.
  s = Stream(std::move(ctx));
  return {};
}

// Fetched once and kept for the life of the process; the unchanging pointer is what lets
// startStream recognise a context it can reuse.
const EVP_CIPHER* chacha20() {
  static const EVP_CIPHER* const c = g::fetchedCipher("ChaCha20");
  return c;
}

}  // namespace

// Error codes compare categories by address, so there must be one object. Being a function-local
// static, it is also ready when ErrShortPacket is set up during static initialization.
const std::error_category& errorCategory() noexcept {
  static const net::TableCategory category("lp.streamcipher", kMessages);
  return category;
}

const std::error_category& keySizeCategory() noexcept {
  static const net::NumberCategory category("lp.streamcipher.keysize", "key size error: need ",
                                            " bytes");
  return category;
}

// Empty input succeeds before the context is looked at. OpenSSL takes the size as an int, so one
// call must not exceed INT_MAX bytes. The context remembers its place inside a block: 5 bytes and
// then 11 give the same output as 16 at once.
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

// Rekey gets an empty Stream, so it makes a new context; on an error the returned stream has none.
StreamResult Cipher::make(std::span<const std::byte> iv, bool encrypt) const {
  StreamResult r;
  r.ec = Rekey(r.stream, iv, encrypt);
  return r;
}

// ---- AES-CTR / AES-CFB ----

// A key of another length is kept as far as it fits; no AES cipher takes its length, so every
// keystream of it fails.
AesStream::AesStream(std::span<const std::byte> key) : keyLen_(key.size()) {
  std::memcpy(key_.data(), key.data(), std::min(key.size(), key_.size()));
}

std::error_code AesStream::restart(Stream& s, const char* mode, std::span<const std::byte> iv,
                                   bool encrypt) const {
  // OpenSSL reads the IV through a bare pointer, so its length has to be checked here.
  if (iv.size() != kBlockSize) return kPrimitiveFailed;
  return startStream(s, g::aesCipher(mode, keyLen_), key_.data(), iv.data(), encrypt);
}

// CTR applies the same keystream both ways, so the direction is ignored.
std::error_code ctrStream::Rekey(Stream& s, std::span<const std::byte> iv, bool) const {
  return restart(s, "CTR", iv, true);
}

// CFB feeds ciphertext back, which is the output when encrypting and the input when decrypting, so
// the direction must reach OpenSSL.
std::error_code cfbStream::Rekey(Stream& s, std::span<const std::byte> iv, bool encrypt) const {
  return restart(s, "CFB", iv, encrypt);
}

// ---- ChaCha20 (12-byte nonce) ----

chacha20ietfkey::chacha20ietfkey(std::span<const std::byte, kChachaKeySize> key) {
  std::memcpy(key_.data(), key.data(), key_.size());
}

std::error_code chacha20ietfkey::Rekey(Stream& s, std::span<const std::byte> iv, bool) const {
  if (iv.size() != kNonceSize) return kPrimitiveFailed;
  std::array<std::byte, kChachaIvSize> counterNonce{};
  // Bytes 0 to 3 stay zero as the block counter; the nonce fills bytes 4 to 15.
  std::memcpy(counterNonce.data() + kCounterSize, iv.data(), kNonceSize);
  return startStream(s, chacha20(), key_.data(), counterNonce.data(), true);
}

// ---- XChaCha20 ----

xchacha20key::xchacha20key(std::span<const std::byte, kChachaKeySize> key) {
  std::memcpy(key_.data(), key.data(), key_.size());
}

std::error_code xchacha20key::Rekey(Stream& s, std::span<const std::byte> iv, bool) const {
  if (iv.size() != kNonceSize) return kPrimitiveFailed;
  std::array<unsigned char, kChachaKeySize> subkey{};
  if (crypto_core_hchacha20(subkey.data(), uc(iv.data()), uc(key_.data()), nullptr) != 0)
    return kPrimitiveFailed;
  std::array<std::byte, kChachaIvSize> counterNonce{};
  // IV bytes 16 to 23 land in bytes 8 to 15, behind eight zero bytes of counter.
  std::memcpy(counterNonce.data() + kLongCounterSize, iv.data() + kHChachaInputSize,
              kChachaIvSize - kLongCounterSize);
  std::error_code ec = startStream(s, chacha20(), reinterpret_cast<const std::byte*>(subkey.data()),
                                   counterNonce.data(), true);
  // The context has its own copy of the key by now. A plain memset of a dying array could be
  // optimized away.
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
  // Must come before first(), which is undefined on a shorter span.
  if (key.size() != kChachaKeySize) return {nullptr, KeySizeError(kChachaKeySize)};
  return {std::make_shared<chacha20ietfkey>(key.first<kChachaKeySize>()), {}};
}

CipherResult Xchacha20(std::span<const std::byte> key) {
  if (key.size() != kChachaKeySize) return {nullptr, KeySizeError(kChachaKeySize)};
  return {std::make_shared<xchacha20key>(key.first<kChachaKeySize>()), {}};
}

}  // namespace lp::streamcipher
