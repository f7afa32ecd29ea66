// Opening of sealed texts, and the crypto pieces the cipher modules share: the error values of the
// AES block cipher and of the secure random source, reusable OpenSSL cipher contexts, URL-safe
// base64.
//
// A sealed text is URL-safe base64 (RFC 4648 section 5, with "=" fill) of a 16-byte random IV
// followed by the text's bytes encrypted with AES-CFB (128-bit feedback) under the key, used as it
// is (16, 24 or 32 bytes). Sealing lives in core (ExEncrypt); opening lives here.
//
// Everything here is a pure function apart from the random bytes; any thread may call it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/types.h>

namespace lp::g {

enum class CryptErrc {
  too_short = 1,     // "加密内容太短无法进行解密": a sealed text shorter than its IV
  random_failed,     // "crypto/rand: secure random source failed"
  primitive_failed,  // "crypto: cipher primitive failed": an OpenSSL call refused its arguments
};

const std::error_category& cryptCategory() noexcept;
inline std::error_code make_error_code(CryptErrc e) noexcept {
  return {static_cast<int>(e), cryptCategory()};
}

// The AES block cipher's refusal of a key of len bytes: "crypto/aes: invalid key size N".
// Values are len + 1, so that a length of 0 is still an error.
const std::error_category& aesKeySizeCategory() noexcept;
inline std::error_code aesKeySizeError(std::size_t len) noexcept {
  return {static_cast<int>(len) + 1, aesKeySizeCategory()};
}

// A base64 decoding failure at the offset of the first bad character:
// "illegal base64 data at input byte N". Values are the offset + 1, as above.
const std::error_category& base64Category() noexcept;
inline std::error_code base64Error(std::size_t offset) noexcept {
  return {static_cast<int>(offset) + 1, base64Category()};
}

}  // namespace lp::g

namespace std {
template <>
struct is_error_code_enum<lp::g::CryptErrc> : true_type {};
}  // namespace std

namespace lp::g {

// Result of sealing or opening a text: the text, or an empty text and the error.
struct CryptResult {
  std::string text;
  std::error_code ec;
};

// Opens a sealed text. The checks come in this order: the text encoding, the key, the length.
// There is no authentication: a wrong key gives other bytes of the same length and no error.
CryptResult Decrypt(std::span<const std::byte> key, std::string_view cryptMsg);

// --- shared with the cipher modules ---

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
};
// A cipher context, made once per direction (or per wrapper) and re-used for every chunk.
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
// A new context, or null when OpenSSL is out of memory.
CipherCtx newCipherCtx() noexcept;

// The cipher implementation of that name from the default provider, fetched once per process;
// null when the provider lacks it.
const EVP_CIPHER* fetchedCipher(const char* name) noexcept;

// The AES cipher of the given mode ("GCM", "CTR", "CFB") for a key of len bytes, or null for a
// length other than 16, 24 or 32.
const EVP_CIPHER* aesCipher(std::string_view mode, std::size_t len) noexcept;

// Fills out from the operating system's secure random source.
std::error_code randomBytes(std::span<std::byte> out) noexcept;

// URL-safe base64 with "=" fill.
std::string base64UrlEncode(std::span<const std::byte> in);
struct BytesResult {
  std::vector<std::byte> bytes;
  std::error_code ec;
};
// Skips CR and LF wherever they stand; refuses any other character outside the alphabet, a final
// group without its "=" fill, and anything after the fill (base64Error with the offset).
BytesResult base64UrlDecode(std::string_view in);

}  // namespace lp::g
