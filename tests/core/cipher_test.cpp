// The cipher registry: names and aliases, key derivation, errors, and the wrappers it hands out.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <string>
#include <vector>

#include "aead/cipher.h"
#include "core/cipher.h"
#include "streamcipher/cipher.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/names.h"

namespace lp::core {
namespace {

using test::fromHex;
using test::toHex;

// Keys printed by `openssl enc -md md5 -nosalt -P -k PASSWORD -aes-N-cfb` for the same key size.
TEST(KdfTest, MatchesOpensslBytesToKey) {
  struct Case {
    const char* password;
    std::size_t keyLen;
    const char* key;
  } cases[] = {
      {"foobar", 16, "3858F62230AC3C915F300C664312C63F"},
      {"foobar", 24, "3858F62230AC3C915F300C664312C63F568378529614D22D"},
      {"foobar", 32, "3858F62230AC3C915F300C664312C63F568378529614D22DDB49237D2F60BFDF"},
      {"", 16, "D41D8CD98F00B204E9800998ECF8427E"},
      {"", 24, "D41D8CD98F00B204E9800998ECF8427E59ADB24EF3CDBE02"},
      {"", 32, "D41D8CD98F00B204E9800998ECF8427E59ADB24EF3CDBE0297F05B395827453F"},
      {"пароль ı", 32, "A3E74FA5D7A2DBF68FE9D8D9B24EFE940546E2D9A36C6A5E1B11A91F34D20EE6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(kdf(c.password, c.keyLen)), toHex(fromHex(c.key)))
        << c.password << "/" << c.keyLen;
  }
}

struct PickCase {
  const char* name;  // as given
  std::size_t keySize;
  // The family constructor the name must lead to (one of the two).
  aead::CipherResult (*aeadNew)(std::span<const std::byte>);
  streamcipher::CipherResult (*streamNew)(std::span<const std::byte>);
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PickCipherTest : public ::testing::TestWithParam<PickCase> {};

// The picked cipher's first write opens with the family cipher made independently from
// kdf(password, KeySize): same family, same key size, same derivation.
TEST_P(PickCipherTest, PicksTheMethodWithTheDerivedKey) {
  const PickCase& c = GetParam();
  const std::string password = "correct horse";
  PickResult p = PickCipher(c.name, {}, password);
  ASSERT_FALSE(p.ec) << p.ec.message();
  ASSERT_NE(p.cipher, nullptr);

  auto* raw = new test::ScriptedConn();
  auto wrapped = p.cipher->StreamConn(std::unique_ptr<net::StreamConn>(raw));
  const auto message = test::bytes("\x01\x7f\x00\x00\x01\x00\x50");
  ASSERT_FALSE(test::run(wrapped->writeAll(message)).ec);
  const auto wire = raw->written();
  const auto key = kdf(password, c.keySize);

  std::vector<std::byte> opened(message.size());
  if (c.aeadNew != nullptr) {
    auto fam = c.aeadNew(key);
    ASSERT_FALSE(fam.ec);
    const std::size_t salt = fam.cipher->SaltSize();
    ASSERT_EQ(wire.size(), salt + 18 + message.size() + 16);
    aead::AeadResult a = fam.cipher->Decrypter(std::span(wire).first(salt));
    aead::AEAD::Nonce nonce{};
    std::byte len[2];
    ASSERT_FALSE(a.aead.Open(len, std::span(wire).subspan(salt, 18), nonce));
    aead::increment(nonce);
    ASSERT_FALSE(a.aead.Open(opened.data(), std::span(wire).subspan(salt + 18), nonce));
  } else {
    auto fam = c.streamNew(key);
    ASSERT_FALSE(fam.ec);
    const std::size_t iv = fam.cipher->IVSize();
    ASSERT_EQ(wire.size(), iv + message.size());
    streamcipher::StreamResult s = fam.cipher->Decrypter(std::span(wire).first(iv));
    ASSERT_FALSE(s.stream.XORKeyStream(opened.data(), std::span(wire).subspan(iv)));
  }
  EXPECT_TRUE(opened == message);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PickCipherTest,
    ::testing::Values(PickCase{"AEAD_AES_128_GCM", 16, &aead::AESGCM, nullptr},
                      PickCase{"aead_aes_128_gcm", 16, &aead::AESGCM, nullptr},
                      PickCase{"aes-128-gcm", 16, &aead::AESGCM, nullptr},
                      PickCase{"Aes-128-Gcm", 16, &aead::AESGCM, nullptr},
                      PickCase{"aes-192-gcm", 24, &aead::AESGCM, nullptr},
                      PickCase{"AES-256-GCM", 32, &aead::AESGCM, nullptr},
                      PickCase{"chacha20-ietf-poly1305", 32, &aead::Chacha20Poly1305, nullptr},
                      PickCase{"AEAD_CHACHA20_POLY1305", 32, &aead::Chacha20Poly1305, nullptr},
                      // The dotless i and the long s upper-case to I and S.
                      PickCase{"chacha20-\xc4\xb1"
                               "etf-poly1305",
                               32, &aead::Chacha20Poly1305, nullptr},
                      PickCase{"ae\xc5\xbf-256-cfb", 32, nullptr, &streamcipher::AESCFB},
                      PickCase{"aes-128-ctr", 16, nullptr, &streamcipher::AESCTR},
                      PickCase{"AES-192-CTR", 24, nullptr, &streamcipher::AESCTR},
                      PickCase{"aes-256-ctr", 32, nullptr, &streamcipher::AESCTR},
                      PickCase{"aes-128-cfb", 16, nullptr, &streamcipher::AESCFB},
                      PickCase{"aes-192-cfb", 24, nullptr, &streamcipher::AESCFB},
                      PickCase{"chacha20-ietf", 32, nullptr, &streamcipher::Chacha20IETF},
                      PickCase{"xchacha20", 32, nullptr, &streamcipher::Xchacha20}),
    test::ByName());

TEST(PickCipherTest, UnknownNamesAreNotSupported) {
  for (const char* name : {"", " aes-128-gcm", "aes-128-gcm ", "rc4-md5", "aes-128-gcm-x",
                           "AEAD_AES_128_GCM\n", "dummy ",
                           "chacha20-\xc4\xb0"
                           "etf",
                           "aes_128_gcm"}) {
    PickResult p = PickCipher(name, {}, "pw");
    EXPECT_EQ(p.cipher, nullptr) << name;
    EXPECT_EQ(p.ec, ErrCipherNotSupported) << name;
    EXPECT_EQ(p.ec.message(), "cipher not supported");
  }
}

// A key given directly is the key itself; of the wrong length it is the family's KeySizeError,
// and the three errors stay apart.
TEST(PickCipherTest, GivenKeys) {
  const std::vector<std::byte> k16(16, std::byte{3});
  PickResult stream = PickCipher("AES-256-CFB", k16, "");
  EXPECT_EQ(stream.cipher, nullptr);
  EXPECT_EQ(stream.ec, streamcipher::KeySizeError(32));
  EXPECT_EQ(stream.ec.message(), "key size error: need 32 bytes");
  PickResult aeadErr = PickCipher("aes-256-gcm", k16, "");
  EXPECT_EQ(aeadErr.ec, aead::KeySizeError(32));
  EXPECT_EQ(aeadErr.ec.message(), "key size error: need 32 bytes");
  EXPECT_NE(stream.ec, aeadErr.ec);
  EXPECT_NE(stream.ec, ErrCipherNotSupported);
  EXPECT_NE(aeadErr.ec, ErrCipherNotSupported);

  // The given key wins over the password: what it seals opens with the family cipher of that key.
  PickResult p = PickCipher("aes-128-gcm", k16, "some password");
  ASSERT_FALSE(p.ec);
  auto* raw = new test::ScriptedConn();
  auto w = p.cipher->StreamConn(std::unique_ptr<net::StreamConn>(raw));
  ASSERT_FALSE(test::run(w->writeAll(test::bytes("hi"))).ec);
  const auto wire = raw->written();
  auto fam = aead::AESGCM(k16);
  aead::AeadResult a = fam.cipher->Decrypter(std::span(wire).first(16));
  std::byte len[2];
  EXPECT_FALSE(a.aead.Open(len, std::span(wire).subspan(16, 18), aead::AEAD::Nonce{}));
}

// DUMMY (any case, any password) hands back the very connection it is given.
TEST(PickCipherTest, DummyPassesThrough) {
  for (const char* name : {"dummy", "DUMMY", "DuMmY"}) {
    PickResult p = PickCipher(name, {}, "");
    ASSERT_FALSE(p.ec);
    auto* raw = new test::ScriptedConn();
    auto s = p.cipher->StreamConn(std::unique_ptr<net::StreamConn>(raw));
    EXPECT_EQ(s.get(), raw);
    asio::io_context io;
    auto* rawPacket = new test::MemoryPacketConn(io.get_executor(), {});
    auto pc = p.cipher->PacketConn(std::unique_ptr<net::PacketConn>(rawPacket));
    EXPECT_EQ(pc.get(), rawPacket);
  }
  EXPECT_FALSE(PickCipher("dummy", std::vector<std::byte>(3), "x").ec);
}

// The codec a relay seals and opens with in its own buffers speaks the same datagrams as the
// packet connection of the same method, both ways; every datagram has a fresh salt or IV, and a
// datagram that is too short or was changed on the way is refused as the wrapper refuses it.
class PacketCodecTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PacketCodecTest, SpeaksThePacketConnectionsDatagrams) {
  PickResult p = PickCipher(GetParam(), {}, "codec password");
  ASSERT_FALSE(p.ec) << p.ec.message();
  auto codec = p.cipher->NewPacketCodec();
  const std::size_t pre = codec->prefix(), suf = codec->suffix();
  const auto payload = test::bytes("\x01\x7f\x00\x00\x01\x00\x35 a datagram");
  const auto sealed = [&] {
    std::vector<std::byte> wire(pre + payload.size() + suf);
    std::copy(payload.begin(), payload.end(), wire.begin() + static_cast<std::ptrdiff_t>(pre));
    EXPECT_FALSE(codec->seal(wire));
    return wire;
  };
  const auto first = sealed(), second = sealed();
  EXPECT_EQ(first.size(), pre + payload.size() + suf);
  if (pre > 0) {
    EXPECT_NE(toHex(first), toHex(second));
  }

  test::run([&]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const net::UdpEndpoint farEnd(asio::ip::make_address("127.0.0.1"), 8388);
    auto* raw = new test::MemoryPacketConn(ex, {});
    auto wrapped = p.cipher->PacketConn(std::unique_ptr<net::PacketConn>(raw));

    // The codec's datagram, read through the wrapper.
    raw->push(first, farEnd);
    std::vector<std::byte> buf(65536);
    const auto r = co_await wrapped->readFrom(buf);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(toHex(std::span(buf).first(r.n)), toHex(payload));

    // The wrapper's datagram, opened by the codec where it lies.
    EXPECT_FALSE((co_await wrapped->writeTo(payload, farEnd)).ec);
    if (raw->sent().size() != 1) co_return;
    auto wire = raw->sent()[0].bytes;
    EXPECT_FALSE(codec->open(wire));
    EXPECT_EQ(toHex(std::span(wire).subspan(pre, wire.size() - pre - suf)), toHex(payload));
  }());

  if (pre + suf == 0) return;  // nothing to check on the pass-through method
  std::vector<std::byte> runt(first.begin(),
                              first.begin() + static_cast<std::ptrdiff_t>(pre + suf - 1));
  const auto shortError = codec->open(runt);
  EXPECT_TRUE(shortError == aead::ErrShortPacket || shortError == streamcipher::ErrShortPacket)
      << shortError.message();
  if (suf > 0) {
    auto changed = first;
    changed[pre + 2] ^= std::byte{1};
    EXPECT_TRUE(codec->open(changed)) << "a changed datagram opened";
    auto good = second;  // the codec is fine after a refusal
    EXPECT_FALSE(codec->open(good));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, PacketCodecTest,
                         ::testing::Values("AEAD_AES_128_GCM", "AEAD_AES_256_GCM",
                                           "AEAD_CHACHA20_POLY1305", "AES-128-CTR", "AES-256-CFB",
                                           "CHACHA20-IETF", "XCHACHA20", "DUMMY"),
                         test::ByName());

}  // namespace
}  // namespace lp::core
