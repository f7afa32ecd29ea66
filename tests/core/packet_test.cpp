// Datagram framing of both method families, one suite over each family's methods: the layout and
// a fresh header per datagram, the size limits both ways, and the wrapper's counts, in-place
// opening and bad datagrams.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "aead/packet.h"
#include "net/asio.h"
#include "streamcipher/packet.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/streams.h"

namespace lp::core {

using framing::PackResult;

// What each family brings: its methods, its codec, its errors, and an oracle that opens a
// datagram with the family's cipher objects alone, apart from the framing code.
struct AeadFamily {
  using Cipher = aead::Cipher;
  using Conn = aead::packetConn;
  struct Method {
    const char* name;
    aead::CipherResult (*make)(std::span<const std::byte>);
    std::size_t keySize;
    std::size_t header;
    const char* authText;
  };
  static constexpr std::size_t kOverhead = aead::AEAD::kOverhead;
  static constexpr bool kAuthenticated = true;
  static inline const Method kMethods[] = {
      {"AES_128_GCM", &aead::AESGCM, 16, 16, "cipher: message authentication failed"},
      {"AES_192_GCM", &aead::AESGCM, 24, 24, "cipher: message authentication failed"},
      {"AES_256_GCM", &aead::AESGCM, 32, 32, "cipher: message authentication failed"},
      {"CHACHA20_POLY1305", &aead::Chacha20Poly1305, 32, 32,
       "chacha20poly1305: message authentication failed"},
  };
  static inline const std::error_code kShortPacket = aead::ErrShortPacket;

  static PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> p, const Cipher& c) {
    return aead::Pack(dst, p, c);
  }
  static PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> d,
                           const Cipher& c) {
    return aead::Unpack(dst, d, c);
  }
  // The payload under Decrypter(salt) with the all-zero nonce.
  static std::vector<std::byte> open(const Cipher& c, std::span<const std::byte> d) {
    const std::size_t salt = c.SaltSize();
    std::vector<std::byte> out(d.size() - salt - kOverhead);
    EXPECT_FALSE(c.Decrypter(d.first(salt)).aead.Open(out.data(), d.subspan(salt), {}));
    return out;
  }
};

struct StreamFamily {
  using Cipher = streamcipher::Cipher;
  using Conn = streamcipher::packetConn;
  struct Method {
    const char* name;
    streamcipher::CipherResult (*make)(std::span<const std::byte>);
    std::size_t keySize;
    std::size_t header;
    const char* authText;
  };
  static constexpr std::size_t kOverhead = 0;
  static constexpr bool kAuthenticated = false;
  static inline const Method kMethods[] = {
      {"AES_128_CTR", &streamcipher::AESCTR, 16, 16, nullptr},
      {"AES_192_CTR", &streamcipher::AESCTR, 24, 16, nullptr},
      {"AES_256_CTR", &streamcipher::AESCTR, 32, 16, nullptr},
      {"AES_128_CFB", &streamcipher::AESCFB, 16, 16, nullptr},
      {"AES_192_CFB", &streamcipher::AESCFB, 24, 16, nullptr},
      {"AES_256_CFB", &streamcipher::AESCFB, 32, 16, nullptr},
      {"CHACHA20_IETF", &streamcipher::Chacha20IETF, 32, 12, nullptr},
      {"XCHACHA20", &streamcipher::Xchacha20, 32, 24, nullptr},
  };
  static inline const std::error_code kShortPacket = streamcipher::ErrShortPacket;

  static PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> p, const Cipher& c) {
    return streamcipher::Pack(dst, p, c);
  }
  static PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> d,
                           const Cipher& c) {
    return streamcipher::Unpack(dst, d, c);
  }
  // The payload through Decrypter(iv)'s keystream.
  static std::vector<std::byte> open(const Cipher& c, std::span<const std::byte> d) {
    const std::size_t iv = c.IVSize();
    std::vector<std::byte> out(d.size() - iv);
    EXPECT_FALSE(c.Decrypter(d.first(iv)).stream.XORKeyStream(out.data(), d.subspan(iv)));
    return out;
  }
};

namespace {

template <class Family>
class PacketFramingTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const typename Family::Cipher> cipherOf(const typename Family::Method& m,
                                                                 std::byte fill = std::byte{0x42}) {
    return m.make(std::vector<std::byte>(m.keySize, fill)).cipher;
  }
};

using Families = ::testing::Types<AeadFamily, StreamFamily>;
TYPED_TEST_SUITE(PacketFramingTest, Families);

using test::pattern;

// Layout: the header, then the payload under the key or keystream of that header, at the front of
// dst. The same payload twice: a new header, and datagrams that differ throughout. Unpack opens it
// into a buffer of its own and in place, right behind the header.
TYPED_TEST(PacketFramingTest, PackPutsAFreshHeaderBeforeThePayloadItsOwnKeyOpens) {
  using F = TypeParam;
  for (const auto& m : F::kMethods) {
    SCOPED_TRACE(m.name);
    auto cipher = this->cipherOf(m);
    const auto payload = test::bytes("\x03\x07example.com\x01\xbbGET / HTTP/1.1");
    std::vector<std::byte> a(65536), b(65536);
    const PackResult pa = F::Pack(a, payload, *cipher);
    const PackResult pb = F::Pack(b, payload, *cipher);
    ASSERT_FALSE(pa.ec);
    ASSERT_FALSE(pb.ec);
    ASSERT_EQ(pa.out.size(), m.header + payload.size() + F::kOverhead);
    EXPECT_EQ(pa.out.data(), a.data());
    EXPECT_EQ(F::open(*cipher, pa.out), payload);

    std::size_t same = 0;
    for (std::size_t i = 0; i < pa.out.size(); ++i) same += pa.out[i] == pb.out[i];
    EXPECT_LT(same, pa.out.size() / 8);

    std::vector<std::byte> apart(payload.size());
    const PackResult u = F::Unpack(apart, pa.out, *cipher);
    ASSERT_FALSE(u.ec);
    EXPECT_EQ(u.out.data(), apart.data());
    EXPECT_EQ(std::vector<std::byte>(u.out.begin(), u.out.end()), payload);
    const std::span<std::byte> inPlace = pa.out;
    const PackResult v = F::Unpack(inPlace.subspan(m.header), inPlace, *cipher);
    ASSERT_FALSE(v.ec);
    EXPECT_EQ(test::text(v.out), test::text(payload));
  }
}

// The size limits of both directions, at and just past each one.
TYPED_TEST(PacketFramingTest, SizeLimitsAtAndJustPastEachOne) {
  using F = TypeParam;
  for (const auto& m : F::kMethods) {
    SCOPED_TRACE(m.name);
    auto cipher = this->cipherOf(m);
    std::vector<std::byte> dst(65536);
    // 65,504 to 65,520 bytes, by the header and the tag.
    std::vector<std::byte> payload(65536 - m.header - F::kOverhead, std::byte{1});
    const PackResult full = F::Pack(dst, payload, *cipher);
    ASSERT_FALSE(full.ec);
    EXPECT_EQ(full.out.size(), 65536u);
    payload.push_back(std::byte{1});
    EXPECT_EQ(F::Pack(dst, payload, *cipher).ec, net::Errc::short_buffer);

    // Opening: the header and a tag alone are an empty payload; anything shorter is a short
    // packet, never an attempt to open it.
    std::vector<std::byte> empty(m.header + F::kOverhead);
    ASSERT_FALSE(F::Pack(empty, {}, *cipher).ec);
    std::vector<std::byte> out(100);
    const PackResult opened = F::Unpack(out, empty, *cipher);
    EXPECT_FALSE(opened.ec);
    EXPECT_EQ(opened.out.size(), 0u);
    std::vector<std::size_t> shorter = {m.header - 1, 0};
    if (F::kOverhead > 0) shorter.insert(shorter.begin(), {m.header + F::kOverhead - 1, m.header});
    for (const std::size_t n : shorter) {
      const PackResult r = F::Unpack(out, std::span(empty).first(n), *cipher);
      EXPECT_EQ(r.ec, F::kShortPacket) << n;
      EXPECT_EQ(r.ec.message(), "short packet");
    }

    // A destination one byte too small is a short buffer; exactly large enough is not.
    std::vector<std::byte> ten(m.header + 10 + F::kOverhead);
    const PackResult t = F::Pack(ten, test::bytes("0123456789"), *cipher);
    ASSERT_FALSE(t.ec);
    std::vector<std::byte> nine(9), exact(10);
    EXPECT_EQ(F::Unpack(nine, t.out, *cipher).ec, net::Errc::short_buffer);
    EXPECT_EQ(test::text(F::Unpack(exact, t.out, *cipher).out), "0123456789");
  }
}

// The wrapper: the payload count (not the datagram's) on writes, opening in place on reads, bad
// datagrams that leave it usable (refused when the family authenticates, other bytes when it does
// not), nothing sent when the datagram cannot be made, and the cut.
TYPED_TEST(PacketFramingTest, WrapperCountsPayloadOpensInPlaceAndSurvivesBadDatagrams) {
  using F = TypeParam;
  using Conn = typename F::Conn;
  for (const auto& m : F::kMethods) {
    SCOPED_TRACE(m.name);
    auto cipher = this->cipherOf(m);
    const std::size_t header = m.header;
    asio::io_context io;
    const net::UdpEndpoint server(asio::ip::make_address("10.0.0.1"), 8388);
    const net::UdpEndpoint local(asio::ip::make_address("127.0.0.1"), 40000);
    auto* rawClient = new test::MemoryPacketConn(io.get_executor(), local);
    auto* rawServer = new test::MemoryPacketConn(io.get_executor(), server);
    rawClient->linkTo(rawServer);
    rawServer->linkTo(rawClient);
    Conn client(std::unique_ptr<net::PacketConn>(rawClient), cipher);
    Conn peer(std::unique_ptr<net::PacketConn>(rawServer), cipher);
    bool done = false;

    asio::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          std::vector<std::byte> buf(65536);
          for (const auto& payload : {pattern(100), std::vector<std::byte>{}}) {
            net::IoResult w = co_await client.writeTo(payload, server);
            EXPECT_FALSE(w.ec);
            EXPECT_EQ(w.n, payload.size());
            EXPECT_EQ(rawClient->sent().back().bytes.size(),
                      header + payload.size() + F::kOverhead);
            EXPECT_EQ(rawClient->sent().back().addr, server);
            net::PacketResult r = co_await peer.readFrom(buf);
            EXPECT_FALSE(r.ec);
            EXPECT_EQ(r.from, local);
            EXPECT_EQ(std::vector<std::byte>(buf.data(), buf.data() + r.n), payload);
          }

          // Too short to hold a header: a short packet, n the raw length.
          rawServer->push(pattern(header - 1), local);
          net::PacketResult r = co_await peer.readFrom(buf);
          EXPECT_EQ(r.ec, F::kShortPacket);
          EXPECT_EQ(r.n, header - 1);

          // A damaged datagram and one under another key, each followed by a good one.
          const auto again = test::bytes("again");
          net::IoResult w;
          auto damaged = rawClient->sent().front().bytes;
          damaged[header + 3] ^= std::byte{1};
          std::vector<std::byte> sealed(65536);
          const PackResult stranger =
              F::Pack(sealed, pattern(100), *this->cipherOf(m, std::byte{0x43}));
          for (const auto& bad :
               {damaged, std::vector<std::byte>(stranger.out.begin(), stranger.out.end())}) {
            rawServer->push(bad, local);
            r = co_await peer.readFrom(buf);
            if (F::kAuthenticated) {
              EXPECT_EQ(r.ec.message(), m.authText);
              EXPECT_EQ(r.n, bad.size());
            } else {
              EXPECT_FALSE(r.ec);
              EXPECT_EQ(r.n, 100u);
              EXPECT_NE(std::vector<std::byte>(buf.begin(), buf.begin() + 100), pattern(100));
            }
            w = co_await client.writeTo(again, server);
            EXPECT_FALSE(w.ec);
            r = co_await peer.readFrom(buf);
            EXPECT_FALSE(r.ec);
            EXPECT_EQ(test::text(std::span(buf).first(r.n)), "again");
          }

          // Too large for the wrapper's buffer: nothing is sent.
          const std::size_t before = rawClient->sent().size();
          const std::vector<std::byte> big(65536 - header - F::kOverhead + 1);
          w = co_await client.writeTo(big, server);
          EXPECT_EQ(w.ec, net::Errc::short_buffer);
          EXPECT_EQ(w.n, 0u);
          EXPECT_EQ(rawClient->sent().size(), before);

          peer.cut();
          r = co_await peer.readFrom(buf);
          EXPECT_EQ(r.ec, net::Errc::timeout);
          w = co_await peer.writeTo(again, local);
          EXPECT_EQ(w.ec, net::Errc::timeout);
          done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done) << "the exchange did not finish";
    EXPECT_EQ(client.localAddr(), local);
    EXPECT_EQ(&client.cipher(), cipher.get());
  }
}

}  // namespace
}  // namespace lp::core
