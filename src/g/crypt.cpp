#include "g/crypt.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/error_category.h"

namespace lp::g {
namespace {

constexpr const char* kCryptMessages[] = {
    "加密内容太短无法进行解密",                  // too_short
    "crypto/rand: secure random source failed",  // random_failed
    "crypto: cipher primitive failed",           // primitive_failed
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeMap() {
  std::array<std::int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

const std::error_category& cryptCategory() noexcept {
  static const net::TableCategory c("lp.crypt", kCryptMessages);
  return c;
}
const std::error_category& aesKeySizeCategory() noexcept {
  static const net::NumberCategory c("lp.aes.keysize", "crypto/aes: invalid key size ", "", 1);
  return c;
}
const std::error_category& base64Category() noexcept {
  static const net::NumberCategory c("lp.base64", "illegal base64 data at input byte ", "", 1);
  return c;
}

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

CipherCtx newCipherCtx() noexcept { return CipherCtx(EVP_CIPHER_CTX_new()); }

const EVP_CIPHER* fetchedCipher(const char* name) noexcept {
  // Fetching by name costs a provider look-up; every implementation is fetched once and kept for
  // the life of the process (the handles are immutable and safe to share).
  static std::mutex mu;
  static std::map<std::string, EVP_CIPHER*, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(std::string_view(name));
  if (it != cache.end()) return it->second;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c != nullptr) cache.emplace(name, c);
  return c;
}

const EVP_CIPHER* aesCipher(std::string_view mode, std::size_t len) noexcept {
  static const auto table = [] {
    std::array<const EVP_CIPHER*, 9> t{};
    const char* names[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",
                           "AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
                           "AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = fetchedCipher(names[i]);
    return t;
  }();
  std::size_t row;
  if (mode == "GCM") {
    row = 0;
  } else if (mode == "CTR") {
    row = 3;
  } else if (mode == "CFB") {
    row = 6;
  } else {
    return nullptr;
  }
  switch (len) {
    case 16:
      return table[row];
    case 24:
      return table[row + 1];
    case 32:
      return table[row + 2];
    default:
      return nullptr;
  }
}

namespace {

// Salts and nonces are taken from a block of this thread's, refilled from the generator a block
// at a time: one RAND_bytes call costs about as much as the key derivation it salts, and a
// tunnel connection needs two or three such values, a datagram one. Bytes handed out are wiped
// from the block.
struct RandomPool {
  static constexpr std::size_t kSize = 4096;
  unsigned char bytes[kSize];
  std::size_t used = kSize;  // nothing left until the first fill
};
thread_local RandomPool tPool;

}  // namespace

std::error_code randomBytes(std::span<std::byte> out) noexcept {
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (out.size() > RandomPool::kSize / 4) {
    if (out.size() > INT_MAX || RAND_bytes(dst, static_cast<int>(out.size())) != 1)
      return CryptErrc::random_failed;
    return {};
  }
  RandomPool& pool = tPool;
  if (RandomPool::kSize - pool.used < out.size()) {
    if (RAND_bytes(pool.bytes, static_cast<int>(RandomPool::kSize)) != 1)
      return CryptErrc::random_failed;
    pool.used = 0;
  }
  unsigned char* src = pool.bytes + pool.used;
  std::memcpy(dst, src, out.size());
  OPENSSL_cleanse(src, out.size());
  pool.used += out.size();
  return {};
}

std::string base64UrlEncode(std::span<const std::byte> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

BytesResult base64UrlDecode(std::string_view src) {
  BytesResult res;
  res.bytes.reserve(src.size() / 4 * 3 + 3);
  const auto fail = [&res](std::size_t offset) {
    res.bytes.clear();
    res.ec = base64Error(offset);
    return std::move(res);
  };
  const auto skipNewlines = [&src](std::size_t& si) {
    while (si < src.size() && isNewline(src[si])) ++si;
  };
  std::size_t si = 0;
  for (;;) {
    // One group of four characters; CR and LF inside it do not count.
    std::uint32_t v = 0;
    std::size_t j = 0;
    bool last = false;
    while (j < 4) {
      if (si == src.size()) {
        if (j == 0) return res;
        return fail(si - j);  // a final group without its fill
      }
      const char in = src[si++];
      const std::int8_t d = kDecodeMap[static_cast<unsigned char>(in)];
      if (d >= 0) {
        v |= static_cast<std::uint32_t>(d) << (18 - 6 * j);
        ++j;
        continue;
      }
      if (isNewline(in)) continue;
      if (in != '=' || j < 2) return fail(si - 1);
      if (j == 2) {  // "==" expected; the first one is consumed
        skipNewlines(si);
        if (si == src.size()) return fail(src.size());
        if (src[si] != '=') return fail(si - 1);
        ++si;
      }
      skipNewlines(si);
      if (si < src.size()) return fail(si);  // data after the fill
      last = true;
      break;
    }
    // j characters carry j - 1 bytes; the low bits of a last character that carry no data are
    // ignored.
    const std::size_t n = last ? j - 1 : 3;
    for (std::size_t k = 0; k < n; ++k)
      res.bytes.push_back(static_cast<std::byte>((v >> (16 - 8 * k)) & 0xFF));
    if (last) return res;
  }
}

CryptResult Decrypt(std::span<const std::byte> key, std::string_view cryptMsg) {
  BytesResult decoded = base64UrlDecode(cryptMsg);
  if (decoded.ec) return {{}, decoded.ec};
  const EVP_CIPHER* cfb = aesCipher("CFB", key.size());
  if (cfb == nullptr) return {{}, aesKeySizeError(key.size())};
  constexpr std::size_t kIvSize = 16;
  std::vector<std::byte>& b = decoded.bytes;
  if (b.size() < kIvSize) return {{}, CryptErrc::too_short};

  std::string plain(b.size() - kIvSize, '\0');
  if (!plain.empty()) {
    CipherCtx ctx = newCipherCtx();
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const auto* in = reinterpret_cast<const unsigned char*>(b.data());
    int len = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), cfb, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, in + kIvSize, static_cast<int>(plain.size())) !=
            1 ||
        static_cast<std::size_t>(len) != plain.size())
      return {{}, CryptErrc::primitive_failed};
  }
  return {std::move(plain), {}};
}

}  // namespace lp::g
