#include <gtest/gtest.h>

#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "core/cipher.h"
#include "net/asio.h"
#include "net/socket_conn.h"
#include "ss/tcp.h"
#include "ss/udp.h"
#include "support/memory_conn.h"
#include "support/wine.h"

namespace lp::ss {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Two connected loopback sockets.
net::awaitable<std::pair<tcp::socket, tcp::socket>> socketPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto b = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(a), std::move(b)};
}

TEST(Relay, ClientClosingFirstEndsBothWithoutError) {
  test::run([]() -> net::awaitable<void> {
    auto [clientApp, clientSide] = co_await socketPair();
    auto [serverSide, serverApp] = co_await socketPair();
    net::TcpConn left(std::move(serverSide)), right(std::move(clientSide));
    // The client sends a request and closes; the server never answers.
    co_await asio::async_write(clientApp, asio::buffer("hello", 5), asio::use_awaitable);
    clientApp.shutdown(tcp::socket::shutdown_send);
    const auto r = co_await relay(left, right);
    EXPECT_EQ(r.rightToLeft, 5);
    EXPECT_EQ(r.leftToRight, 0);
    EXPECT_EQ(r.ec, net::Errc::timeout) << r.ec.message();  // the cut, not a fault
    char got[5];
    co_await asio::async_read(serverApp, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string(got, 5), "hello");
  }());
}

TEST(Relay, ServerFailureWhileClientIdleReportsTheCut) {
  test::run([]() -> net::awaitable<void> {
    auto [clientApp, clientSide] = co_await socketPair();
    net::TcpConn right(std::move(clientSide));
    test::ScriptedConn left(test::bytes("partial answer"));
    left.readEnd = std::make_error_code(std::errc::bad_message);  // what a failed open looks like
    const auto r = co_await relay(left, right);
    EXPECT_EQ(r.leftToRight, 14);
    EXPECT_EQ(r.ec, net::Errc::timeout) << r.ec.message();
  }());
}

TEST(Relay, ClientResetIsAFault) {
  // Windows reports the reset (WSAECONNRESET); Wine 8 reads it as the end of the stream.
  if (test::underWine()) GTEST_SKIP() << "Wine loses a peer's reset";
  test::run([]() -> net::awaitable<void> {
    auto [clientApp, clientSide] = co_await socketPair();
    auto [serverSide, serverApp] = co_await socketPair();
    net::TcpConn left(std::move(serverSide)), right(std::move(clientSide));
    clientApp.set_option(asio::socket_base::linger(true, 0));
    co_await asio::async_write(clientApp, asio::buffer("x", 1), asio::use_awaitable);
    clientApp.close();  // RST
    const auto r = co_await relay(left, right);
    EXPECT_TRUE(r.ec && !net::isTimeout(r.ec)) << r.ec.message();
  }());
}

// A pass-through cipher for the UDP relay tests.
class Plain final : public core::Cipher {
 public:
  std::unique_ptr<net::PacketConn> PacketConn(std::unique_ptr<net::PacketConn> c) const override {
    return c;
  }
  std::unique_ptr<net::StreamConn> StreamConn(std::unique_ptr<net::StreamConn> c) const override {
    return c;
  }
  std::unique_ptr<net::PacketCodec> NewPacketCodec() const override {
    struct Codec final : net::PacketCodec {
      std::size_t prefix() const noexcept override { return 0; }
      std::size_t suffix() const noexcept override { return 0; }
      std::error_code seal(std::span<std::byte>) override { return {}; }
      std::error_code open(std::span<std::byte>) override { return {}; }
    };
    return std::make_unique<Codec>();
  }
};

std::string bytesOf(const socks::Addr& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

TEST(UdpRelay, AssociationsReplyAndExpire) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket server(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket client(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket probe(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int localPort = [] {
      asio::io_context tmp;
      udp::socket s(tmp, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      return s.local_endpoint().port();
    }();
    auto ctx = std::make_shared<RunContext>();
    const std::string laddr = "127.0.0.1:" + std::to_string(localPort);
    asio::co_spawn(
        ex,
        UdpSocksLocal(ctx, laddr, "127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                      std::make_shared<Plain>(), 300ms),
        asio::detached);
    const udp::endpoint relayEp(asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(localPort));
    const std::string target = bytesOf(socks::ParseAddr("127.0.0.1:9"));
    asio::steady_timer t(ex);

    // A runt datagram is dropped and the relay carries on.
    co_await client.async_send_to(asio::buffer("\0\0", 2), relayEp, asio::use_awaitable);
    const std::string d1 = std::string(3, '\0') + target + "one";
    char buf[2048];
    udp::endpoint from1, from2;
    std::size_t n = 0;
    for (int i = 0; i < 50 && n == 0; ++i) {  // the relay binds asynchronously
      co_await client.async_send_to(asio::buffer(d1), relayEp, asio::use_awaitable);
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
      if (server.available() > 0) n = server.receive_from(asio::buffer(buf), from1);
    }
    EXPECT_EQ(std::string(buf, n), target + "one");
    if (n == 0) co_return;

    // The server's reply reaches the client behind 00 00 00.
    co_await server.async_send_to(asio::buffer(target + "pong"), from1, asio::use_awaitable);
    n = co_await client.async_receive(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), std::string(3, '\0') + target + "pong");

    // Another client address gets an association of its own.
    co_await probe.async_send_to(asio::buffer(d1), relayEp, asio::use_awaitable);
    n = co_await server.async_receive_from(asio::buffer(buf), from2, asio::use_awaitable);
    EXPECT_NE(from1, from2);

    // The client keeps sending, but the server stays silent: the association ends after the
    // idle limit and the next datagram comes from a new socket.
    udp::endpoint from3 = from1;
    for (int i = 0; i < 100 && from3 == from1; ++i) {
      co_await client.async_send_to(asio::buffer(d1), relayEp, asio::use_awaitable);
      n = co_await server.async_receive_from(asio::buffer(buf), from3, asio::use_awaitable);
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_NE(from3, from1);

    ctx->cancel();
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
}

// One datagram from s within the limit (its sender in from), or nothing: a fault shows as a
// failed expectation, never as a wait without end.
net::awaitable<std::optional<std::string>> receiveWithin(udp::socket& s, udp::endpoint& from,
                                                         std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (s.available() > 0) {
      char buf[2048];
      const std::size_t n = s.receive_from(asio::buffer(buf), from);
      co_return std::string(buf, n);
    }
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::nullopt;
}

// Datagrams that come back keep an association past the idle limit; one whose server stays
// silent ends at it, and its socket with it: what the server sends there later reaches nobody.
TEST(UdpRelay, RepliesKeepAnAssociationAndSilenceEndsIt) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::address_v4::loopback();
    udp::socket server(ex, udp::endpoint(loopback, 0));
    udp::socket talker(ex, udp::endpoint(loopback, 0)), quiet(ex, udp::endpoint(loopback, 0));
    const int localPort = [] {
      asio::io_context tmp;
      return udp::socket(tmp, udp::endpoint(asio::ip::address_v4::loopback(), 0))
          .local_endpoint()
          .port();
    }();
    auto ctx = std::make_shared<RunContext>();
    asio::co_spawn(ex,
                   UdpSocksLocal(ctx, "127.0.0.1:" + std::to_string(localPort),
                                 "127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                                 std::make_shared<Plain>(), 1s),
                   asio::detached);
    const udp::endpoint relayEp(loopback, static_cast<unsigned short>(localPort));
    const std::string d = std::string(3, '\0') + bytesOf(socks::ParseAddr("127.0.0.1:9")) + "x";
    const auto send = [](udp::socket& s, std::string_view text, const udp::endpoint& to) {
      return s.async_send_to(asio::buffer(text), to, asio::use_awaitable);
    };
    udp::endpoint talkerSide, quietSide, from;

    // The relay opens asynchronously: the first datagram may need a few tries.
    for (int i = 0; i < 50 && talkerSide.port() == 0; ++i) {
      co_await send(talker, d, relayEp);
      co_await receiveWithin(server, talkerSide, 20ms);
    }
    EXPECT_NE(talkerSide.port(), 0);
    if (talkerSide.port() == 0) co_return;
    co_await send(quiet, d, relayEp);
    EXPECT_TRUE(co_await receiveWithin(server, quietSide, 2s));
    EXPECT_NE(quietSide, talkerSide);

    // Three idle limits long, the talker's association hears from the server ten times a limit.
    asio::steady_timer t(ex);
    for (int i = 0; i < 30; ++i) {
      co_await send(server, "pong", talkerSide);
      const auto pong = co_await receiveWithin(talker, from, 2s);
      EXPECT_EQ(pong, std::string(3, '\0') + "pong") << "reply " << i;
      if (!pong) co_return;
      t.expires_after(100ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await send(talker, d, relayEp);
    EXPECT_TRUE(co_await receiveWithin(server, from, 2s));
    EXPECT_EQ(from, talkerSide) << "an association that hears back was ended";
    co_await send(quiet, d, relayEp);
    EXPECT_TRUE(co_await receiveWithin(server, from, 2s));
    EXPECT_NE(from, quietSide) << "a silent association outlived its idle limit";

    // The ended association's socket is closed: a late reply to it goes nowhere, while the new
    // association carries the next one.
    co_await send(server, "late", quietSide);
    co_await send(server, "fresh", from);
    EXPECT_EQ(co_await receiveWithin(quiet, from, 2s), std::string(3, '\0') + "fresh");

    ctx->cancel();
  }());
}

}  // namespace
}  // namespace lp::ss

#include "config/config.h"
#include "statistics/statistics.h"
#include "support/memory_pipe.h"

namespace lp::ss {
namespace {

TEST(UdpRelay, ServerSideRolePrefixesTheSenderAndCountsThePayload) {
  config::Config cfg;
  cfg.Flow.Enable = true;
  config::Replace(cfg);
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const net::UdpEndpoint target(asio::ip::make_address("127.0.0.1"), 4000);
    auto dst = std::make_shared<test::MemoryPacketConn>(
        ex, net::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 1));
    auto src = std::make_shared<test::MemoryPacketConn>(
        ex, net::UdpEndpoint(asio::ip::make_address("0.0.0.0"), 2));
    src->push(test::bytes("0123456789"),
              net::UdpEndpoint(asio::ip::make_address("203.0.113.5"), 53));
    src->push(test::bytes("v6"), net::UdpEndpoint(asio::ip::make_address("2001:db8::5"), 443));
    const udpRelayOpt opt{42, 7, "h", "1.2.3.4"};
    const auto ec = co_await timedCopy(dst, target, src, 50ms, remoteServer, opt);
    EXPECT_EQ(ec, net::Errc::timeout);
    const auto& sent = dst->sent();
    EXPECT_EQ(sent.size(), 2u);
    if (sent.size() != 2) co_return;
    EXPECT_EQ(test::toHex(sent[0].bytes),
              "01cb0071050035" + test::toHex(test::bytes("0123456789")));
    EXPECT_EQ(sent[0].addr, target);
    EXPECT_EQ(test::toHex(sent[1].bytes),
              "0420010db8000000000000000000000005"
              "01bb" +
                  test::toHex(test::bytes("v6")));

    // A send that fails still counts what arrived.
    dst->close();
    src = std::make_shared<test::MemoryPacketConn>(
        ex, net::UdpEndpoint(asio::ip::make_address("0.0.0.0"), 2));
    src->push(test::bytes("abcde"), net::UdpEndpoint(asio::ip::make_address("203.0.113.5"), 53));
    EXPECT_TRUE(co_await timedCopy(dst, target, src, 1s, remoteServer, opt));
  }());
  config::Replace({});
  const auto snap = statistics::UserDstFlowsMgr->Statistic().result;
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Uid, 42u);
  EXPECT_EQ(snap[0].DstIP, "1.2.3.4");
  ASSERT_TRUE(snap[0].Flow.has_value());
  EXPECT_EQ(snap[0].Flow->UdpTx, 10u + 2u + 5u);  // the payloads, without the prefixes
}

}  // namespace
}  // namespace lp::ss
