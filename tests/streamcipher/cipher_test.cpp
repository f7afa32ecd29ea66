// Stream-cipher objects against published vectors, and their constructors.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "streamcipher/cipher.h"
#include "support/memory_pipe.h"
#include "support/names.h"

namespace lp::streamcipher {
namespace {

using test::fromHex;
using test::toHex;

// Runs src through s in uneven pieces, so that the keystream must carry on across calls.
std::vector<std::byte> xorInPieces(Stream& s, const std::vector<std::byte>& src) {
  std::vector<std::byte> out(src.size());
  std::size_t at = 0;
  // Pieces grow as 1, 5, 17, 53, 161, so the cuts fall at offsets 1, 6, 23, 76 and 237, none of
  // them on a 16-byte block boundary. The last piece is whatever remains: 64 bytes are split into
  // 1, 5, 17 and 41. Empty input makes no call at all.
  for (std::size_t piece = 1; at < src.size(); piece = piece * 3 + 2) {
    const std::size_t n = std::min(piece, src.size() - at);
    EXPECT_FALSE(s.XORKeyStream(out.data() + at, std::span(src).subspan(at, n)));
    at += n;
  }
  return out;
}

// One published example, with its byte strings in hex. The expected ciphertext covers only the
// plaintext proper, not the skipped bytes before it.
struct Vector {
  const char* name;
  CipherResult (*make)(std::span<const std::byte>);
  const char* key;
  const char* iv;
  std::size_t skip;  // keystream bytes before the plaintext (a vector whose counter starts at 1)
  const char* plain;
  const char* cipher;
};
// Googletest finds this overload by argument lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class KnownAnswerTest : public ::testing::TestWithParam<Vector> {};

TEST_P(KnownAnswerTest, EncryptsAndDecrypts) {
  const Vector& v = GetParam();
  // The decoded key is a temporary that ends with this statement, so the cipher cannot go on
  // relying on the span it was given. The same holds for the IVs below.
  CipherResult c = v.make(fromHex(v.key));
  ASSERT_FALSE(c.ec);
  // Zero bytes in front use up keystream. With skip at 64, one whole ChaCha20 block is spent and
  // the real plaintext meets block counter 1.
  auto plain = std::vector<std::byte>(v.skip);
  const auto p = fromHex(v.plain);
  plain.insert(plain.end(), p.begin(), p.end());

  StreamResult enc = c.cipher->Encrypter(fromHex(v.iv));
  ASSERT_FALSE(enc.ec);
  const auto out = xorInPieces(enc.stream, plain);
  EXPECT_EQ(toHex(std::span(out).subspan(v.skip)), v.cipher);

  // Decryption needs a stream of its own from the same IV, since the encrypting one has already
  // moved past the start.
  StreamResult dec = c.cipher->Decrypter(fromHex(v.iv));
  ASSERT_FALSE(dec.ec);
  EXPECT_TRUE(xorInPieces(dec.stream, out) == plain);
}

constexpr const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

constexpr const char* kZeroKey = "0000000000000000000000000000000000000000000000000000000000000000";
// 64 bytes, one ChaCha20 block. XOR with zeros leaves the keystream itself, so the expected
// ciphertext is the bare block.
constexpr const char* kZeroBlock =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000";

// "The dhole (pronounced "dole") is also known as the Asiatic wild dog, ..."
constexpr const char* kDholePlain =
    "5468652064686f6c65202870726f6e6f756e6365642022646f6c652229206973"
    "20616c736f206b6e6f776e2061732074686520417369617469632077696c6420"
    "646f672c2072656420646f672c20616e642077686973746c696e6720646f672e"
    "2049742069732061626f7574207468652073697a65206f662061204765726d61"
    "6e20736865706865726420627574206c6f6f6b73206d6f7265206c696b652061"
    "206c6f6e672d6c656767656420666f782e205468697320686967686c7920656c"
    "757369766520616e6420736b696c6c6564206a756d70657220697320636c6173"
    "736966696564207769746820776f6c7665732c20636f796f7465732c206a6163"
    "6b616c732c20616e6420666f78657320696e20746865207461786f6e6f6d6963"
    "2066616d696c792043616e696461652e";

// Googletest wants parameter names that are unique and made of letters, digits and underscores,
// which a new row's name should respect. Key and IV lengths must suit the constructor: 16 and 16
// bytes in the AES rows, 32 and 12 for Chacha20IETF, 32 and 24 for Xchacha20.
INSTANTIATE_TEST_SUITE_P(
    Published, KnownAnswerTest,
    ::testing::Values(
        // NIST SP 800-38A F.5.1 (the counter's low byte wraps inside the second block).
        Vector{"ctr_aes128_sp800_38a_f51", &AESCTR, "2b7e151628aed2a6abf7158809cf4f3c",
               "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 0, kSp800Plain,
               "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
               "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        // NIST SP 800-38A F.3.13.
        Vector{"cfb128_aes128_sp800_38a_f313", &AESCFB, "2b7e151628aed2a6abf7158809cf4f3c",
               "000102030405060708090a0b0c0d0e0f", 0, kSp800Plain,
               "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
               "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        // RFC 8439 A.1, test vector 1: zero key and nonce, block counter 0.
        Vector{"chacha20_ietf_rfc8439_a1", &Chacha20IETF, kZeroKey, "000000000000000000000000", 0,
               kZeroBlock,
               "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
               "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        // draft-irtf-cfrg-xchacha, A.3.2 (its keystream starts at block counter 1).
        Vector{"xchacha20_draft_a32", &Xchacha20,
               "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
               "404142434445464748494a4b4c4d4e4f5051525354555658", 64, kDholePlain,
               "7d0a2e6b7f7c65a236542630294e063b7ab9b555a5d5149aa21e4ae1e4fbce87"
               "ecc8e08a8b5e350abe622b2ffa617b202cfad72032a3037e76ffdcdc4376ee05"
               "3a190d7e46ca1de04144850381b9cb29f051915386b8a710b8ac4d027b8b050f"
               "7cba5854e028d564e453b8a968824173fc16488b8970cac828f11ae53cabd201"
               "12f87107df24ee6183d2274fe4c8b1485534ef2c5fbc1ec24bfc3663efaa08bc"
               "047d29d25043532db8391a8a3d776bf4372a6955827ccb0cdd4af403a7ce4c63"
               "d595c75a43e045f0cce1f29c8b93bd65afc5974922f214a40b7c402cdb91ae73"
               "c0b63615cdad0480680f16515a7ace9d39236464328a37743ffc28f4ddb324f4"
               "d0f5bbdc270c65b1749a6efff1fbaa09536175ccd29fb9e6057b307320d31683"
               "8a9c71f70b5b5907a66f7ea49aadc409"}),
    test::ByName());

// The CTR counter is the whole 16-byte block: a carry out of the low 64 bits reaches the high
// ones. Checked against AES applied by hand to the counter blocks.
TEST(CtrStreamTest, CounterCarriesAcrossTheWholeBlock) {
  const auto key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  // Adding 1 carries through fifteen ff bytes into the first one, giving the next block. A counter
  // limited to the low 64 bits would give 00ffffffffffffff followed by eight zero bytes instead.
  const auto iv = fromHex("00ffffffffffffffffffffffffffffff");
  const auto next = fromHex("01000000000000000000000000000000");
  std::vector<std::byte> blocks(iv);
  blocks.insert(blocks.end(), next.begin(), next.end());
  std::vector<std::byte> expect(32);
  {
    // The owning pointer frees the context even when a failed ASSERT returns from the test early.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ecb(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int len = 0;
    // ECB encrypts each block independently, so encrypting the two counter blocks yields exactly
    // the CTR keystream for them.
    ASSERT_EQ(EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nullptr),
              1);
    // The input is two whole blocks, so without padding the update call writes all 32 bytes and no
    // final call is needed.
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    ASSERT_EQ(EVP_EncryptUpdate(ecb.get(), reinterpret_cast<unsigned char*>(expect.data()), &len,
                                reinterpret_cast<const unsigned char*>(blocks.data()), 32),
              1);
  }
  // The CipherResult is a temporary, gone after this statement, while the stream is still used
  // below.
  StreamResult s = AESCTR(key).cipher->Encrypter(iv);
  ASSERT_FALSE(s.ec);
  EXPECT_EQ(toHex(xorInPieces(s.stream, std::vector<std::byte>(32))), toHex(expect));
}

// CTR and ChaCha20 XOR the same keystream in both directions. CFB feeds ciphertext back, which is
// the output when encrypting but the input when decrypting.
TEST(StreamCipherTest, EncrypterAndDecrypterAgreeExceptForCfb) {
  // 32 bytes is a length that all four constructors accept.
  const std::vector<std::byte> key(32, std::byte{5});
  struct Case {
    CipherResult c;
    bool same;
  } cases[] = {
      {AESCTR(key), true}, {Chacha20IETF(key), true}, {Xchacha20(key), true}, {AESCFB(key), false}};
  // Must be longer than one 16-byte block: in CFB the first block depends only on key and IV, so
  // the two directions differ from the second block on.
  const std::vector<std::byte> zeros(100);
  for (Case& k : cases) {
    ASSERT_FALSE(k.c.ec);
    const std::vector<std::byte> iv(k.c.cipher->IVSize(), std::byte{9});
    StreamResult e = k.c.cipher->Encrypter(iv);
    StreamResult d = k.c.cipher->Decrypter(iv);
    auto ke = xorInPieces(e.stream, zeros);
    auto kd = xorInPieces(d.stream, zeros);
    EXPECT_EQ(ke == kd, k.same) << k.c.cipher->IVSize();
  }
}

TEST(StreamCipherTest, IvSizesAndConstructorErrors) {
  const std::vector<std::byte> k16(16), k24(24), k32(32);
  EXPECT_EQ(AESCTR(k16).cipher->IVSize(), 16u);
  EXPECT_EQ(AESCTR(k32).cipher->IVSize(), 16u);
  EXPECT_EQ(AESCFB(k24).cipher->IVSize(), 16u);
  EXPECT_EQ(Chacha20IETF(k32).cipher->IVSize(), 12u);
  EXPECT_EQ(Xchacha20(k32).cipher->IVSize(), 24u);
  // Lengths around the AES key sizes 16, 24 and 32: none, just below, between, and just above. The
  // error carries the rejected length, so each n has its own expected value.
  for (std::size_t n : {0u, 15u, 20u, 33u}) {
    EXPECT_EQ(AESCTR(std::vector<std::byte>(n)).ec, g::aesKeySizeError(n));
    EXPECT_EQ(AESCFB(std::vector<std::byte>(n)).ec, g::aesKeySizeError(n));
  }
  // 16 and 24 are good AES key lengths but must fail here. This error names the required 32 bytes,
  // whatever length was passed.
  for (std::size_t n : {0u, 16u, 24u, 31u}) {
    for (auto make : {&Chacha20IETF, &Xchacha20}) {
      CipherResult r = make(std::vector<std::byte>(n));
      // A failed constructor leaves the cipher null, so callers have to check ec before using it.
      EXPECT_EQ(r.cipher, nullptr);
      EXPECT_EQ(r.ec, KeySizeError(32));
      EXPECT_EQ(r.ec.message(), "key size error: need 32 bytes");
    }
  }
  EXPECT_EQ(ErrShortPacket.message(), "short packet");
}

}  // namespace
}  // namespace lp::streamcipher
