#include "core/cipher.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include <openssl/evp.h>

#include "aead/packet.h"
#include "aead/stream.h"
#include "net/error_category.h"
#include "streamcipher/packet.h"
#include "streamcipher/stream.h"

namespace lp::core {
namespace {

constexpr const char* kMessages[] = {"cipher not supported"};
static_assert(std::size(kMessages) == static_cast<std::size_t>(Errc::cipher_not_supported),
              "one message for each code");

const unsigned char* uchars(const void* p) { return static_cast<const unsigned char*>(p); }

// The datagram form of the pass-through cipher: nothing added, nothing changed.
class PlainCodec final : public net::PacketCodec {
 public:
  std::size_t prefix() const noexcept override { return 0; }
  std::size_t suffix() const noexcept override { return 0; }
  std::error_code seal(std::span<std::byte>) override { return {}; }
  std::error_code open(std::span<std::byte>) override { return {}; }
};

// The pass-through cipher: both operations hand back the connection they are given.
class dummy final : public Cipher {
 public:
  std::unique_ptr<net::PacketConn> PacketConn(std::unique_ptr<net::PacketConn> c) const override {
    return c;
  }
  std::unique_ptr<net::StreamConn> StreamConn(std::unique_ptr<net::StreamConn> c) const override {
    return c;
  }
  std::unique_ptr<net::PacketCodec> NewPacketCodec() const override {
    return std::make_unique<PlainCodec>();
  }
};

// A family's cipher object, whose operations wrap connections in that family's framing.
template <class Family, class Codec, auto newConn, auto newPacketConn>
class FamilyCipher final : public Cipher {
 public:
  explicit FamilyCipher(std::shared_ptr<const Family> c) : cipher_(std::move(c)) {}
  std::unique_ptr<net::PacketConn> PacketConn(std::unique_ptr<net::PacketConn> c) const override {
    return newPacketConn(std::move(c), cipher_);
  }
  std::unique_ptr<net::StreamConn> StreamConn(std::unique_ptr<net::StreamConn> c) const override {
    return newConn(std::move(c), cipher_);
  }
  std::unique_ptr<net::PacketCodec> NewPacketCodec() const override {
    return std::make_unique<Codec>(cipher_);
  }

 private:
  std::shared_ptr<const Family> cipher_;
};

using aeadCipher =
    FamilyCipher<aead::Cipher, aead::DatagramCodec, &aead::NewConn, &aead::NewPacketConn>;
using streamCipher = FamilyCipher<streamcipher::Cipher, streamcipher::DatagramCodec,
                                  &streamcipher::NewConn, &streamcipher::NewPacketConn>;

template <class New>
struct Row {
  std::size_t KeySize;
  New make;
};
using AeadRow = Row<aead::CipherResult (*)(std::span<const std::byte>)>;
using StreamRow = Row<streamcipher::CipherResult (*)(std::span<const std::byte>)>;

// Made once, before anything can pick a cipher; only read afterwards.
const std::map<std::string_view, AeadRow> aeadList = {
    {"AEAD_AES_128_GCM", {16, &aead::AESGCM}},
    {"AEAD_AES_192_GCM", {24, &aead::AESGCM}},
    {"AEAD_AES_256_GCM", {32, &aead::AESGCM}},
    {"AEAD_CHACHA20_POLY1305", {32, &aead::Chacha20Poly1305}},
};

const std::map<std::string_view, StreamRow> streamList = {
    {"AES-128-CTR", {16, &streamcipher::AESCTR}},
    {"AES-192-CTR", {24, &streamcipher::AESCTR}},
    {"AES-256-CTR", {32, &streamcipher::AESCTR}},
    {"AES-128-CFB", {16, &streamcipher::AESCFB}},
    {"AES-192-CFB", {24, &streamcipher::AESCFB}},
    {"AES-256-CFB", {32, &streamcipher::AESCFB}},
    {"CHACHA20-IETF", {32, &streamcipher::Chacha20IETF}},
    {"XCHACHA20", {32, &streamcipher::Xchacha20}},
};

const std::map<std::string_view, std::string_view> aliases = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
};

// Unicode upper-casing, as far as it can matter here: a to z, and the two characters outside
// ASCII whose upper case is an ASCII letter, the dotless i (U+0131) and the long s (U+017F). Every
// other byte is kept: a name that still holds one matches no method either way, and no UTF-8
// sequence contains an ASCII byte.
std::string upperName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC4 && next == 0xB1) {
      out += 'I';
      ++i;
    } else if (c == 0xC5 && next == 0xBF) {
      out += 'S';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The cipher of a method table's row over key k, or the family's error.
template <class Made, class TableRow>
PickResult fromRow(const TableRow& row, std::span<const std::byte> k,
                   std::error_code (*keySizeError)(std::size_t) noexcept) {
  if (k.size() != row.KeySize) return {nullptr, keySizeError(row.KeySize)};
  auto r = row.make(k);
  if (r.ec) return {nullptr, r.ec};
  return {std::make_shared<const Made>(std::move(r.cipher)), {}};
}

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const net::TableCategory category("lp.core", kMessages);
  return category;
}

PickResult PickCipher(std::string_view name, std::span<const std::byte> key,
                      std::string_view password) {
  std::string upper = upperName(name);
  if (upper == "DUMMY") return {std::make_shared<const dummy>(), {}};
  std::string_view method = upper;
  if (auto a = aliases.find(method); a != aliases.end()) method = a->second;

  std::vector<std::byte> derived;
  const auto keyFor = [&](std::size_t keySize) -> std::span<const std::byte> {
    if (!key.empty()) return key;
    derived = kdf(password, keySize);
    return derived;
  };
  if (auto row = aeadList.find(method); row != aeadList.end())
    return fromRow<aeadCipher>(row->second, keyFor(row->second.KeySize), &aead::KeySizeError);
  if (auto row = streamList.find(method); row != streamList.end())
    return fromRow<streamCipher>(row->second, keyFor(row->second.KeySize),
                                 &streamcipher::KeySizeError);
  return {nullptr, ErrCipherNotSupported};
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
    // One context per thread, set up afresh with each key and IV: sealing is per connection.
    thread_local g::CipherCtx ctx = g::newCipherCtx();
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
