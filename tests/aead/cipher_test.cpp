// AEAD cipher objects: subkey derivation, the primitive's wiring on both of its paths, sizes and
// constructor errors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "aead/cipher.h"
#include "aead/hkdf.h"
#include "g/crypt.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/names.h"

namespace lp::aead {

// It sits in AEAD's own namespace because gtest finds PrintTo by argument-dependent lookup; inside
// the unnamed namespace below it would still be found, but a different namespace would lose it.
// Any value other than direct and evp prints as "best".
void PrintTo(AEAD::Path p, std::ostream* os) {
  *os << (p == AEAD::Path::direct ? "direct" : p == AEAD::Path::evp ? "evp" : "best");
}

namespace {

using test::fromHex;
using test::toHex;

// Inputs and expected output are hex text, while length counts bytes, so okm holds twice as many
// digits: 42 bytes are 84 digits. The pointers own nothing; what they point to has to outlive the
// registered cases.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* okm;
};

void PrintTo(const HkdfCase& c, std::ostream* os) { *os << c.name; }

// Both ends are included, two lowercase digits per byte: seq(0x00, 0x4f) is 80 bytes, 160 digits.
// The counter is an int so that a range ending at 0xff stops; a one-byte counter would wrap to 0
// and run on.
std::string seq(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("{:02x}", i);
  return s;
}

class HkdfSha1Test : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfSha1Test, MatchesRfc5869) {
  const HkdfCase& c = GetParam();
  // The size of out tells hkdfSHA1 how much to derive. SHA-1 yields 20 bytes per block, so 42
  // bytes take three blocks with 2 bytes used of the last, and 82 take five, again with 2 bytes of
  // the last.
  std::vector<std::byte> out(c.length);
  ASSERT_FALSE(hkdfSHA1(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), out));
  EXPECT_EQ(toHex(out), c.okm);
}

// RFC 5869 appendix A, the SHA-1 cases 4 to 7 (case 7's salt "not provided" is HashLen zeros).
const std::string kLongIkm = seq(0x00, 0x4f), kLongSalt = seq(0x60, 0xaf),
                  kLongInfo = seq(0xb0, 0xff);
// The c_str() pointers of case5 stay valid because the strings are constants at namespace scope;
// pointers into temporaries would dangle by the time the tests run.
INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfSha1Test,
    ::testing::Values(
        HkdfCase{
            "case4_basic", "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
            "f0f1f2f3f4f5f6f7f8f9", 42,
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        HkdfCase{
            "case5_long", kLongIkm.c_str(), kLongSalt.c_str(), kLongInfo.c_str(), 82,
            "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334"
            "b3b202b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
        HkdfCase{
            "case6_empty_salt_and_info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
            "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
        HkdfCase{"case7_zero_salt", "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
                 "0000000000000000000000000000000000000000", "", 42,
                 "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acf"
                 "c48"}),
    test::ByName());

// AES-GCM with empty additional data: test cases 2 and 3 of the revised GCM submission to NIST;
// the last 16 bytes of each sealed text are the tag.
TEST(AeadTest, AesGcmSealsKnownAnswers) {
  // Both keys decode to 16 bytes, so these fixed answers cover AES-128; the longer AES keys are
  // compared with EVP in AeadPathTest.
  struct Case {
    const char *key, *nonce, *plain, *sealed;
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };
  for (const Case& c : cases) {
    AeadResult a = aesGCM(fromHex(c.key));
    ASSERT_FALSE(a.ec);
    AEAD::Nonce nonce;
    const auto n = fromHex(c.nonce);
    // The copy has no bounds check, so a nonce string must decode to no more bytes than the nonce
    // holds: 24 digits for 12 bytes.
    std::copy(n.begin(), n.end(), nonce.begin());
    const auto plain = fromHex(c.plain);
    // The plaintext goes to the front with 16 spare bytes behind it for the tag. Seal is then
    // given source and destination at the same address, 64 bytes of text in an 80-byte buffer for
    // the second case.
    std::vector<std::byte> buf(plain.size() + 16);
    std::copy(plain.begin(), plain.end(), buf.begin());
    ASSERT_FALSE(a.aead.Seal(buf.data(), {buf.data(), plain.size()}, nonce));  // in place
    EXPECT_EQ(toHex(buf), c.sealed);
    std::vector<std::byte> opened(plain.size());
    ASSERT_FALSE(a.aead.Open(opened.data(), buf, nonce));  // out of place
    EXPECT_EQ(opened, plain);
  }
}

// Seals with OpenSSL's EVP interface, independently of the AEAD object.
std::vector<std::byte> evpSeal(const char* cipher, std::span<const std::byte> key,
                               const AEAD::Nonce& nonce, std::span<const std::byte> plain) {
  const auto uc = [](const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); };
  std::vector<unsigned char> out(plain.size() + 16);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // No IV length is set, which relies on the 12-byte default of both GCM and ChaCha20-Poly1305.
  // The key length follows from the cipher's name, not from the span, so the caller must pass a
  // key that fits the name.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, uc(key.data()), uc(nonce.data())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, uc(plain.data()), int(plain.size())), 1);
  // Final adds no bytes in these modes, but it completes the tag, so it has to come before the tag
  // is fetched.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
  // The tag is written right behind the ciphertext, the layout Seal produces, so the two results
  // can be compared whole.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return {reinterpret_cast<std::byte*>(out.data()),
          reinterpret_cast<std::byte*>(out.data()) + out.size()};
}

// One row ties EVP's name for a cipher to the function that makes the same primitive here. aesGCM
// serves three rows, and the key's length alone selects the AES variant, so keySize must agree
// with the name.
struct PrimitiveMethod {
  const char* evp;
  AEAD::Kind kind;
  std::size_t keySize;
  MakeAEAD make;
};
const PrimitiveMethod kPrimitives[] = {
    {"AES-128-GCM", AEAD::Kind::aesGcm, 16, &aesGCM},
    {"AES-192-GCM", AEAD::Kind::aesGcm, 24, &aesGCM},
    {"AES-256-GCM", AEAD::Kind::aesGcm, 32, &aesGCM},
    {"ChaCha20-Poly1305", AEAD::Kind::chacha20Poly1305, 32, &chacha20poly1305},
};

class AeadPathTest : public ::testing::TestWithParam<AEAD::Path> {};

// Each path, every method, at sizes on both sides of the one where the direct path's
// ChaCha20-Poly1305 changes implementation (short messages go through libsodium): the AEAD seals
// in place exactly what EVP seals, opens it in place, and refuses it with one bit changed, all on
// one object.
TEST_P(AeadPathTest, SealsAsEvpDoesAtEverySize) {
  for (const PrimitiveMethod& m : kPrimitives) {
    // GTEST_SKIP returns from the test body, so the first method without a direct path also ends
    // the run for the methods after it. With the evp parameter this condition is false.
    if (GetParam() == AEAD::Path::direct && !pathsOf(m.kind, m.keySize).direct)
      GTEST_SKIP() << "no direct path for " << m.evp << " in this build";
    std::vector<std::byte> key(m.keySize);
    // The factor 11 is odd, so the up to 32 key bytes all differ (5, 16, 27 and so on, modulo
    // 256), and a dropped or swapped key byte changes the result.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 11 + 5);
    AeadResult a = m.make(key, GetParam());
    ASSERT_FALSE(a.ec);
    // Without this check a silent fallback to the other path would still match EVP's output and
    // the test would pass without exercising the path it names.
    EXPECT_EQ(a.aead.path(), GetParam());
    for (std::size_t n : {0u, 1u, 2u, 17u, 1023u, 1024u, 1025u, 16383u}) {
      // The size is written into the first two bytes, low byte first, so no nonce repeats under
      // one key: 1025 gives 01 04 07 and then zeros.
      AEAD::Nonce nonce{std::byte(n), std::byte(n >> 8), std::byte{7}};
      std::vector<std::byte> plain(n);
      // i * 31 alone repeats every 256 bytes; adding i >> 8 shifts each run by one, so byte 0 is 0
      // and byte 256 is 1. Blocks processed in the wrong order therefore show up.
      for (std::size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 31 + (i >> 8));
      const auto want = evpSeal(m.evp, key, nonce, plain);

      std::vector<std::byte> buf = plain;
      buf.resize(n + 16);
      ASSERT_FALSE(a.aead.Seal(buf.data(), {buf.data(), n}, nonce)) << m.evp << " " << n;
      EXPECT_TRUE(buf == want) << m.evp << " " << n;
      ASSERT_FALSE(a.aead.Open(buf.data(), buf, nonce)) << m.evp << " " << n;
      // The comparison covers the first n bytes, since buf is still n + 16 long and its tail is
      // not plaintext.
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << m.evp << " " << n;

      auto bad = want;
      // For n = 0 this index hits the first byte of the tag; for larger n it lies inside the
      // ciphertext, such as byte 8 of 17.
      bad[n / 2] ^= std::byte{0x80};
      EXPECT_TRUE(a.aead.Open(bad.data(), bad, nonce)) << m.evp << " " << n;
    }
  }
}

// Path::best is left out because an object reports the path it resolved to, direct or evp, so the
// test's comparison of path() with its parameter would fail.
INSTANTIATE_TEST_SUITE_P(Paths, AeadPathTest,
                         ::testing::Values(AEAD::Path::direct, AEAD::Path::evp), test::ByName());

#ifdef LOCALPROXY_AEAD_EVP_ONLY
constexpr bool kBuildEvpOnly = true;
#else
constexpr bool kBuildEvpOnly = false;
#endif

// Where the paths lead: the default provider publishes the entry points, and through them the
// direct path gives the known answers, so it is the best path unless the build or the environment
// (the evp_only. run of these tests) asks for EVP only. A path asked for by name is taken, by the
// primitive and by the cipher objects through re-keying, or refused when it cannot be had.
TEST(AeadPathSelectionTest, DirectUnlessRuledOut) {
  const char* env = std::getenv("LOCALPROXY_AEAD_EVP_ONLY");
  // Unset, empty and "0" count as no; any other text counts as yes, even "false". The expectation
  // for best below depends on the library reading the variable by this same rule.
  const bool envEvpOnly = env != nullptr && *env != '\0' && std::string_view(env) != "0";
  for (const PrimitiveMethod& m : kPrimitives) {
    SCOPED_TRACE(m.evp);
    const Paths p = pathsOf(m.kind, m.keySize);
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, m.evp, nullptr);
    ASSERT_NE(fetched, nullptr);
    // The name is copied into a string so that it can still be used after the cipher is freed.
    // Only the default provider is required to publish the entry points; with another one, the
    // checks follow what pathsOf reports.
    const std::string provider = OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(fetched));
    EVP_CIPHER_free(fetched);
    if (provider == "default") {
      EXPECT_TRUE(p.published);
    }
    if (p.published) {
      EXPECT_TRUE(p.knownAnswer) << "the direct path misses the known answer";
    }
    // The build switch removes the direct path itself, whereas the environment variable affects
    // only the choice of best: with the variable set, direct may be true while best is evp.
    EXPECT_EQ(p.direct, p.knownAnswer && !kBuildEvpOnly);
    EXPECT_EQ(p.best, p.direct && !envEvpOnly ? AEAD::Path::direct : AEAD::Path::evp);

    const std::vector<std::byte> key(m.keySize, std::byte{3});
    EXPECT_EQ(m.make(key, AEAD::Path::best).aead.path(), p.best);
    EXPECT_EQ(m.make(key, AEAD::Path::evp).aead.path(), AEAD::Path::evp);
    if (!p.direct) {
      // A direct path asked for by name must fail with an error instead of quietly becoming evp.
      EXPECT_EQ(m.make(key, AEAD::Path::direct).ec, g::CryptErrc::primitive_failed);
    }

    // AESGCM and Chacha20Poly1305 are overloaded with and without a path, so the casts are needed
    // to pick the two-argument form; the conditional expression gives the compiler no target type.
    const auto make =
        m.kind == AEAD::Kind::aesGcm
            ? static_cast<CipherResult (*)(std::span<const std::byte>, AEAD::Path)>(&AESGCM)
            : static_cast<CipherResult (*)(std::span<const std::byte>, AEAD::Path)>(
                  &Chacha20Poly1305);
    for (const AEAD::Path path : {AEAD::Path::evp, p.best}) {
      CipherResult c = make(key, path);
      ASSERT_FALSE(c.ec);
      AEAD aead = std::move(c.cipher->Encrypter(std::vector<std::byte>(c.cipher->SaltSize())).aead);
      EXPECT_EQ(aead.path(), path);
      // Re-keying with a different salt must keep the object on the path it was made with. When
      // best is evp, the loop simply checks evp twice.
      ASSERT_FALSE(
          c.cipher->Rekey(aead, std::vector<std::byte>(c.cipher->SaltSize(), std::byte{1})));
      EXPECT_EQ(aead.path(), path);
    }
  }
}

TEST(AeadTest, TamperingGivesTheMethodsAuthenticationError) {
  const std::vector<std::byte> key(32, std::byte{7});
  struct Case {
    AeadResult a;
    const char* text;
  } cases[] = {{aesGCM(key), "cipher: message authentication failed"},
               {chacha20poly1305(key), "chacha20poly1305: message authentication failed"}};
  for (Case& c : cases) {
    ASSERT_FALSE(c.a.ec);
    const AEAD::Nonce nonce{std::byte{1}};
    const auto plain = test::bytes("attack at dawn");
    std::vector<std::byte> sealed(plain.size() + 16);
    ASSERT_FALSE(c.a.aead.Seal(sealed.data(), plain, nonce));
    // The 14-byte text seals to 30 bytes, 240 bits. Steps of 13 share no factor with 8, so the
    // flips reach every bit position within a byte, and they land in both the ciphertext and the
    // tag; bit 13 is bit 5 of byte 1.
    for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 13) {
      auto bad = sealed;
      bad[bit / 8] ^= std::byte(1u << (bit % 8));
      // The buffer starts as 0x55 so that the zeros expected afterwards prove that the failed Open
      // cleared it.
      std::vector<std::byte> out(plain.size(), std::byte{0x55});
      std::error_code ec = c.a.aead.Open(out.data(), bad, nonce);
      EXPECT_EQ(ec.message(), c.text);
      EXPECT_EQ(out, std::vector<std::byte>(plain.size())) << "nothing of a bad text stays";
    }
    AEAD::Nonce other = nonce;
    other[11] = std::byte{1};
    std::vector<std::byte> out(plain.size());
    EXPECT_EQ(c.a.aead.Open(out.data(), sealed, other).message(), c.text);
    // Opening the intact text after all those failures shows that a rejected message does not
    // spoil the object.
    ASSERT_FALSE(c.a.aead.Open(out.data(), sealed, nonce));
    EXPECT_EQ(out, plain);
  }
}

TEST(AeadTest, NonceCountsUpLeastSignificantByteFirst) {
  struct Case {
    const char *before, *after;
  } cases[] = {
      {"000000000000000000000000", "010000000000000000000000"},
      {"ff0000000000000000000000", "000100000000000000000000"},
      {"ffff00000000000000000000", "000001000000000000000000"},
      {"feff00000000000000000000", "ffff00000000000000000000"},
      {"ffffffffffffffffffffffff", "000000000000000000000000"},
  };
  for (const Case& c : cases) {
    auto nonce = fromHex(c.before);
    // A carry moves to the next higher index: ff 00 becomes 00 01, while fe ff becomes ff ff
    // without one. A nonce of all ff wraps to zero and reports nothing.
    increment(nonce);
    EXPECT_EQ(toHex(nonce), c.after) << c.before;
  }
}

// The name is more than a label: the test looks for "CHACHA" in it to choose the primitive,
// because a 32-byte key fits both AES-256 and ChaCha20-Poly1305.
struct MethodCase {
  const char* name;
  CipherResult (*make)(std::span<const std::byte>);
  std::size_t keySize;
  std::size_t saltSize;
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class MetaCipherTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MetaCipherTest, SizesAndSubkeysPerSalt) {
  const MethodCase& m = GetParam();
  std::vector<std::byte> psk(m.keySize);
  for (std::size_t i = 0; i < psk.size(); ++i) psk[i] = std::byte(i * 7 + 1);
  CipherResult r = m.make(psk);
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.cipher->KeySize(), m.keySize);
  EXPECT_EQ(r.cipher->SaltSize(), m.saltSize);

  // The subkey is HKDF-SHA1(psk, salt, "ss-subkey") of the key's size: an AEAD made directly from
  // it opens what Encrypter(salt) sealed; Decrypter, and a re-keyed AEAD, do too.
  const std::vector<std::byte> salt(m.saltSize, std::byte{0xA5});
  std::vector<std::byte> subkey(m.keySize);
  ASSERT_FALSE(hkdfSHA1(psk, salt, test::bytes("ss-subkey"), subkey));
  AeadResult direct = m.keySize == 32 && std::string(m.name).find("CHACHA") != std::string::npos
                          ? chacha20poly1305(subkey)
                          : aesGCM(subkey);
  ASSERT_FALSE(direct.ec);
  AeadResult enc = r.cipher->Encrypter(salt);
  ASSERT_FALSE(enc.ec);
  const AEAD::Nonce nonce{};
  const auto plain = test::bytes("payload");
  std::vector<std::byte> sealed(plain.size() + 16);
  ASSERT_FALSE(enc.aead.Seal(sealed.data(), plain, nonce));
  std::vector<std::byte> out(plain.size());
  EXPECT_FALSE(direct.aead.Open(out.data(), sealed, nonce));
  EXPECT_FALSE(r.cipher->Decrypter(salt).aead.Open(out.data(), sealed, nonce));

  // The object starts from an all-zero salt, so its first subkey cannot open the sealed text; the
  // Open below succeeds only if Rekey really replaced the key.
  AEAD rekeyed = std::move(r.cipher->Encrypter(std::vector<std::byte>(m.saltSize)).aead);
  ASSERT_FALSE(r.cipher->Rekey(rekeyed, salt));
  EXPECT_FALSE(rekeyed.Open(out.data(), sealed, nonce));
  EXPECT_EQ(out, plain);

  // Another salt, another subkey.
  EXPECT_TRUE(
      r.cipher->Decrypter(std::vector<std::byte>(m.saltSize)).aead.Open(out.data(), sealed, nonce));
}

INSTANTIATE_TEST_SUITE_P(Methods, MetaCipherTest,
                         ::testing::Values(MethodCase{"AES_128_GCM", &AESGCM, 16, 16},
                                           MethodCase{"AES_192_GCM", &AESGCM, 24, 24},
                                           MethodCase{"AES_256_GCM", &AESGCM, 32, 32},
                                           MethodCase{"CHACHA20_POLY1305", &Chacha20Poly1305, 32,
                                                      32}),
                         test::ByName());

TEST(AeadConstructorTest, RefuseKeysOfWrongLength) {
  // These lengths include the direct neighbours of 16 and 32. The error carries the length that
  // was offered, and cipher is null, so a caller must look at ec before using it.
  for (std::size_t n : {0u, 8u, 15u, 17u, 31u, 33u}) {
    CipherResult gcm = AESGCM(std::vector<std::byte>(n));
    EXPECT_EQ(gcm.cipher, nullptr);
    EXPECT_EQ(gcm.ec, g::aesKeySizeError(n));
    EXPECT_EQ(gcm.ec.message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
  // 16 and 24 are valid AES lengths but must be refused here. Unlike the AES error, this one names
  // the length needed, so it is the same for every wrong size.
  for (std::size_t n : {0u, 16u, 24u, 31u, 33u}) {
    CipherResult cp = Chacha20Poly1305(std::vector<std::byte>(n));
    EXPECT_EQ(cp.cipher, nullptr);
    EXPECT_EQ(cp.ec, KeySizeError(32));
    EXPECT_EQ(cp.ec.message(), "key size error: need 32 bytes");
  }
  EXPECT_EQ(ErrShortPacket.message(), "short packet");
}

}  // namespace
}  // namespace lp::aead
