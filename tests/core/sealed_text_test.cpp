// Sealing and opening of short texts (ExEncrypt in core, Decrypt in g).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cipher.h"
#include "g/crypt.h"
#include "support/memory_conn.h"
#include "support/names.h"

namespace lp::core {
namespace {

using test::bytes;

const std::vector<std::byte> kListKey = bytes("pelor@8462bamtuk");

// Made with the openssl command-line tool, independently of this code:
//   printf %s "$PLAIN" | openssl enc -aes-128-cfb -K 70656c6f72403834363262616d74756b
//       -iv 000102030405060708090a0b0c0d0e0f
// then IV || ciphertext in URL-safe base64.
constexpr const char* kTokenSealed =
    "AAECAwQFBgcICQoLDA0ODwmtognQceg90xJI5jZR7i3nTwE8SP2tvW0M7FP-Kg==";
constexpr const char* kTokenPlain = R"({"uid":1,"cid":2,"bw_limit":3})";

struct OpenCase {
  const char* name;
  std::string sealed;
  std::size_t keyLen;  // bytes of kListKey (repeated) used as the key
  std::string plain;
  std::error_code ec;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::byte> keyOf(std::size_t n) {
  std::vector<std::byte> k;
  while (k.size() < n) k.push_back(kListKey[k.size() % kListKey.size()]);
  return k;
}

class DecryptTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(DecryptTest, OpensOrRefuses) {
  const OpenCase& c = GetParam();
  g::CryptResult r = g::Decrypt(keyOf(c.keyLen), c.sealed);
  EXPECT_EQ(r.ec, c.ec) << r.ec.message();
  EXPECT_EQ(r.text, c.plain);
  if (c.ec) {
    EXPECT_EQ(r.ec.message(), c.ec.message());
  }
}

const std::string kSealed = kTokenSealed;
const std::string kSixteen = "AAECAwQFBgcICQoLDA0ODw==";  // the IV alone
const std::string kFifteen = "AAECAwQFBgcICQoLDA0O";      // 15 bytes, no fill needed

INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptTest,
    ::testing::Values(
        OpenCase{"known_answer", kSealed, 16, kTokenPlain, {}},
        OpenCase{"trailing_lf", kSealed + "\n", 16, kTokenPlain, {}},
        OpenCase{"crlf_inside_and_in_fill",
                 kSealed.substr(0, 10) + "\r\n" + kSealed.substr(10, 52) + "=\r\n=",
                 16,
                 kTokenPlain,
                 {}},
        OpenCase{"iv_only_opens_empty", kSixteen, 16, "", {}},
        OpenCase{"fifteen_bytes_too_short", kFifteen, 16, "", g::CryptErrc::too_short},
        OpenCase{"standard_alphabet_refused", kSealed.substr(0, 59) + "+Kg==", 16, "",
                 g::base64Error(59)},
        OpenCase{"missing_fill", kSealed.substr(0, kSealed.size() - 1), 16, "",
                 g::base64Error(kSealed.size() - 1)},
        OpenCase{"no_fill_at_all", kSealed.substr(0, kSealed.size() - 2), 16, "",
                 g::base64Error(kSealed.size() - 4)},
        OpenCase{"data_after_fill", kSealed + "AAAA", 16, "", g::base64Error(kSealed.size())},
        OpenCase{"space_refused", " " + kSealed, 16, "", g::base64Error(0)},
        // Encoding is checked before the key, the key before the length.
        OpenCase{"bad_key_after_good_encoding", kSealed, 15, "", g::aesKeySizeError(15)},
        OpenCase{"bad_encoding_before_bad_key", kSealed + "!", 15, "",
                 g::base64Error(kSealed.size())},
        OpenCase{"bad_key_before_short", kFifteen, 33, "", g::aesKeySizeError(33)}),
    test::ByName());

TEST(DecryptTest, ErrorTextsAreExact) {
  EXPECT_EQ(g::Decrypt(kListKey, kFifteen).ec.message(), "加密内容太短无法进行解密");
  EXPECT_EQ(g::Decrypt(keyOf(20), kSealed).ec.message(), "crypto/aes: invalid key size 20");
  EXPECT_EQ(g::Decrypt(kListKey, "AB!C").ec.message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(ExEncrypt({}, "x").ec.message(), "crypto/aes: invalid key size 0");
}

TEST(DecryptTest, WrongKeyGivesOtherBytesOfTheSameLength) {
  std::vector<std::byte> other = keyOf(16);
  other[0] ^= std::byte{1};
  g::CryptResult r = g::Decrypt(other, kSealed);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.text.size(), std::string(kTokenPlain).size());
  EXPECT_NE(r.text, kTokenPlain);
}

class ExEncryptTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExEncryptTest, RoundTripsWithFreshIvAndExactLength) {
  const std::vector<std::byte> key = keyOf(GetParam());
  for (std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 100u, 1000u}) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
    g::CryptResult a = ExEncrypt(key, plain);
    g::CryptResult b = ExEncrypt(key, plain);
    ASSERT_FALSE(a.ec) << a.ec.message();
    ASSERT_FALSE(b.ec);
    EXPECT_EQ(a.text.size(), 4 * ((16 + n + 2) / 3)) << n;
    EXPECT_NE(a.text, b.text) << "the IV must be fresh each time";
    EXPECT_EQ(a.text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    EXPECT_EQ(g::Decrypt(key, a.text).text, plain);
    EXPECT_EQ(g::Decrypt(key, b.text).text, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, ExEncryptTest, ::testing::Values(16, 24, 32), test::ByName());

TEST(ExEncryptTest, EmptyTextSealsTo24CharactersEndingInFill) {
  g::CryptResult r = ExEncrypt(kListKey, "");
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.text.size(), 24u);
  EXPECT_EQ(r.text.substr(22), "==");
  g::CryptResult opened = g::Decrypt(kListKey, r.text);
  EXPECT_FALSE(opened.ec);
  EXPECT_EQ(opened.text, "");
}

TEST(ExEncryptTest, RefusesKeyOfWrongLength) {
  for (std::size_t n : {0u, 15u, 17u, 31u, 33u}) {
    g::CryptResult r = ExEncrypt(keyOf(n), "token");
    EXPECT_EQ(r.ec, g::aesKeySizeError(n));
    EXPECT_EQ(r.text, "");
  }
}

TEST(GetCryptKeyTest, IsTheFirst16BytesOfSha1) {
  // printf %s 7e1c94d0a3b85f26c0d47e9a12b3f805 | sha1sum
  const auto key = GetCryptKey("7e1c94d0a3b85f26c0d47e9a12b3f805");
  EXPECT_EQ(std::vector<std::byte>(key.begin(), key.end()),
            (test::bytes({0x3c, 0xbc, 0x4a, 0xec, 0xd3, 0xf5, 0x96, 0xc8, 0x08, 0x69, 0x78, 0x53,
                          0xdc, 0xc5, 0x6d, 0x42})));
}

}  // namespace
}  // namespace lp::core
