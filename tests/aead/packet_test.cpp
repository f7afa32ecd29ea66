// AEAD datagram framing: layout, size limits, short datagrams, authentication, the wrapper.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "aead/packet.h"
#include "net/asio.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"

namespace lp::aead {
namespace {

struct Method {
  const char* name;
  CipherResult (*make)(std::span<const std::byte>);
  std::size_t keySize;
  std::size_t saltSize;
  const char* authText;
};
void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

std::shared_ptr<const Cipher> cipherOf(const Method& m, std::byte fill = std::byte{0x42}) {
  return m.make(std::vector<std::byte>(m.keySize, fill)).cipher;
}

class PacketTest : public ::testing::TestWithParam<Method> {};

// Layout: salt, then the payload sealed under Encrypter(salt) with the zero nonce.
TEST_P(PacketTest, PackLayoutAndFreshSalt) {
  auto cipher = cipherOf(GetParam());
  const std::size_t salt = GetParam().saltSize;
  const auto payload = test::bytes("\x03\x07example.com\x01\xbbGET / HTTP/1.1");
  std::vector<std::byte> a(65536), b(65536);
  PackResult pa = Pack(a, payload, *cipher);
  PackResult pb = Pack(b, payload, *cipher);
  ASSERT_FALSE(pa.ec);
  ASSERT_EQ(pa.out.size(), salt + payload.size() + 16);
  EXPECT_EQ(pa.out.data(), a.data());

  AeadResult open = cipher->Decrypter(pa.out.first(salt));
  std::vector<std::byte> plain(payload.size());
  ASSERT_FALSE(open.aead.Open(plain.data(), pa.out.subspan(salt), AEAD::Nonce{}));
  EXPECT_EQ(plain, payload);

  // Same payload, a new salt: the datagrams differ throughout.
  std::size_t same = 0;
  for (std::size_t i = 0; i < pa.out.size(); ++i) same += pa.out[i] == pb.out[i];
  EXPECT_LT(same, pa.out.size() / 8);
}

// The size limits of both directions, at and just past each one.
TEST_P(PacketTest, SizeLimits) {
  auto cipher = cipherOf(GetParam());
  const std::size_t salt = GetParam().saltSize;
  std::vector<std::byte> dst(65536);
  const std::size_t maxPayload = 65536 - salt - 16;  // 65,504, 65,496 or 65,488

  std::vector<std::byte> payload(maxPayload, std::byte{1});
  PackResult full = Pack(dst, payload, *cipher);
  ASSERT_FALSE(full.ec);
  EXPECT_EQ(full.out.size(), 65536u);
  payload.push_back(std::byte{1});
  EXPECT_EQ(Pack(dst, payload, *cipher).ec, net::Errc::short_buffer);

  // Opening: exactly salt + 16 bytes is an empty payload; one byte fewer is a short packet, as is
  // anything shorter than the salt; a destination one byte too small is a short buffer.
  std::vector<std::byte> empty(salt + 16);
  PackResult e = Pack(empty, {}, *cipher);
  ASSERT_FALSE(e.ec);
  std::vector<std::byte> out(100);
  PackResult opened = Unpack(out, e.out, *cipher);
  EXPECT_FALSE(opened.ec);
  EXPECT_EQ(opened.out.size(), 0u);
  for (std::size_t n : {salt + 15, salt, salt - 1, std::size_t{0}}) {
    PackResult r = Unpack(out, e.out.first(n), *cipher);
    EXPECT_EQ(r.ec, ErrShortPacket) << n;
    EXPECT_EQ(r.ec.message(), "short packet");
  }
  std::vector<std::byte> small(salt + 16 + 10);
  PackResult ten = Pack(small, test::bytes("0123456789"), *cipher);
  ASSERT_FALSE(ten.ec);
  std::vector<std::byte> nine(9), exact(10);
  EXPECT_EQ(Unpack(nine, ten.out, *cipher).ec, net::Errc::short_buffer);
  EXPECT_EQ(test::text(Unpack(exact, ten.out, *cipher).out), "0123456789");
}

// The wrapper: the payload count (not the datagram's) on writes, opening in place on reads, an
// authentication error that leaves the wrapper usable.
TEST_P(PacketTest, PacketConnWritesAndReads) {
  auto cipher = cipherOf(GetParam());
  const std::size_t salt = GetParam().saltSize;
  asio::io_context io;
  const net::UdpEndpoint server(asio::ip::make_address("10.0.0.1"), 8388);
  const net::UdpEndpoint local(asio::ip::make_address("127.0.0.1"), 40000);
  auto* rawClient = new test::MemoryPacketConn(io.get_executor(), local);
  auto* rawServer = new test::MemoryPacketConn(io.get_executor(), server);
  rawClient->linkTo(rawServer);
  rawServer->linkTo(rawClient);
  packetConn client(std::unique_ptr<net::PacketConn>(rawClient), cipher);
  packetConn peer(std::unique_ptr<net::PacketConn>(rawServer), cipher);

  const auto payload = std::vector<std::byte>(100, std::byte{9});
  asio::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::IoResult w = co_await client.writeTo(payload, server);
        EXPECT_FALSE(w.ec);
        EXPECT_EQ(w.n, 100u);
        EXPECT_EQ(rawClient->sent().back().bytes.size(), 100 + salt + 16);
        EXPECT_EQ(rawClient->sent().back().addr, server);

        std::vector<std::byte> buf(65536);
        net::PacketResult r = co_await peer.readFrom(buf);
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.n, 100u);
        EXPECT_EQ(r.from, local);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));

        // A damaged datagram, then a good one.
        auto bad = rawClient->sent().back().bytes;
        bad[salt + 3] ^= std::byte{1};
        rawServer->push(bad, local);
        net::IoResult w2 = co_await client.writeTo(test::bytes("again"), server);
        EXPECT_FALSE(w2.ec);
        r = co_await peer.readFrom(buf);
        EXPECT_EQ(r.ec.message(), GetParam().authText);
        EXPECT_EQ(r.n, bad.size());
        r = co_await peer.readFrom(buf);
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(test::text(std::span(buf).first(r.n)), "again");

        // Too large for the sealing buffer: nothing is sent.
        const std::size_t before = rawClient->sent().size();
        std::vector<std::byte> big(65536 - salt - 15);
        net::IoResult w3 = co_await client.writeTo(big, server);
        EXPECT_EQ(w3.ec, net::Errc::short_buffer);
        EXPECT_EQ(w3.n, 0u);
        EXPECT_EQ(rawClient->sent().size(), before);

        // A different key: the tag does not verify.
        packetConn stranger(std::make_unique<test::MemoryPacketConn>(io.get_executor(), local),
                            cipherOf(GetParam(), std::byte{0x43}));
        std::vector<std::byte> sealed(65536);
        PackResult p = Pack(sealed, payload, stranger.cipher());
        rawServer->push({p.out.begin(), p.out.end()}, local);
        r = co_await peer.readFrom(buf);
        EXPECT_EQ(r.ec.message(), GetParam().authText);

        peer.cut();
        r = co_await peer.readFrom(buf);
        EXPECT_EQ(r.ec, net::Errc::timeout);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(io.stopped()) << "the exchange did not finish";
  EXPECT_EQ(client.localAddr(), local);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PacketTest,
    ::testing::Values(
        Method{"AES_128_GCM", &AESGCM, 16, 16, "cipher: message authentication failed"},
        Method{"AES_192_GCM", &AESGCM, 24, 24, "cipher: message authentication failed"},
        Method{"AES_256_GCM", &AESGCM, 32, 32, "cipher: message authentication failed"},
        Method{"CHACHA20_POLY1305", &Chacha20Poly1305, 32, 32,
               "chacha20poly1305: message authentication failed"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace lp::aead
