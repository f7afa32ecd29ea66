#include <gtest/gtest.h>

#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <optional>
#include <string>

#include "core/cipher.h"
#include "net/asio.h"
#include "net/socket_conn.h"
#include "ss/tcp.h"
#include "ss/udp.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"
#include "support/names.h"
#include "support/streams.h"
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

using Clock = std::chrono::steady_clock;

net::awaitable<std::error_code> sendAndEnd(net::StreamConn& c, std::string data) {
  if (auto w = co_await c.writeAll(test::bytes(data)); w.ec) co_return w.ec;
  co_return co_await c.shutdownSend();
}

// The end of one direction, clean, is passed on as a half-close, and the other direction carries
// on to its own end: a one-shot client that ends its request gets the whole answer, and a server
// that has said all it will still receives the client's upload.
struct HalfCloseCase {
  const char* name;
  bool clientEndsFirst;
};
void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

class RelayHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

TEST_P(RelayHalfClose, TheOtherDirectionCarriesOnToItsEnd) {
  const bool clientFirst = GetParam().clientEndsFirst;
  test::run([clientFirst]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [clientApp, clientSide] = co_await socketPair();
    auto [serverSide, serverApp] = co_await socketPair();
    net::TcpConn left(std::move(serverSide)), right(std::move(clientSide));
    net::TcpConn capp(std::move(clientApp)), sapp(std::move(serverApp));
    net::StreamConn& first = clientFirst ? static_cast<net::StreamConn&>(capp) : sapp;
    net::StreamConn& second = clientFirst ? static_cast<net::StreamConn&>(sapp) : capp;

    std::optional<RelayResult> result;
    asio::co_spawn(
        ex, [&]() -> net::awaitable<void> { result = co_await relay(left, right); },
        asio::detached);

    const auto opened = co_await sendAndEnd(first, "the opening words");
    EXPECT_FALSE(opened) << opened.message();
    const test::ReadAll opening = co_await test::readAll(second);
    EXPECT_EQ(test::text(opening.data), "the opening words");
    EXPECT_EQ(opening.ec, net::Errc::eof);
    EXPECT_FALSE(result) << "the relay ended with one direction";

    // More than the sockets' buffers hold, so the answer only gets through while it is read.
    const std::string answer = test::patternText(3 << 20);
    auto [order, e1, back, e2, sent] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, test::readAll(first), asio::experimental::deferred),
            asio::co_spawn(ex, sendAndEnd(second, answer), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
    EXPECT_FALSE(sent);
    EXPECT_TRUE(test::text(back.data) == answer)
        << back.data.size() << " of " << answer.size() << " bytes";
    EXPECT_EQ(back.ec, net::Errc::eof);

    asio::steady_timer t(ex);
    for (int i = 0; i < 500 && !result; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(result && !result->ec) << (result ? result->ec.message() : "still relaying");
    if (!result) co_return;
    const auto up = clientFirst ? 17 : static_cast<std::int64_t>(answer.size());
    const auto down = clientFirst ? static_cast<std::int64_t>(answer.size()) : 17;
    EXPECT_EQ(result->rightToLeft, up);
    EXPECT_EQ(result->leftToRight, down);
  }());
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayHalfClose,
                         ::testing::Values(HalfCloseCase{"ClientFirst", true},
                                           HalfCloseCase{"ServerFirst", false}),
                         test::ByName());

// Once one direction has ended, the connection is cut when nothing moves either way for the idle
// bound, so a far side that never ends cannot hold it; bytes that keep coming keep it open.
struct IdleCase {
  const char* name;
  bool clientEnds;  // else the server ends
  int trickles;     // bytes the other side then sends, one every tenth of the bound
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

// A clock that moves only when the test moves it; a wait ends once the clock has passed it.
class ManualIdleClock final : public IdleClock {
 public:
  Clock::time_point now() const noexcept override { return now_; }
  net::awaitable<void> waitUntil(asio::steady_timer& t, Clock::time_point at) override {
    if (at <= now_) co_return;
    t.expires_at(Clock::time_point::max());
    waits_.push_back({&t, at});
    co_await t.async_wait(net::useTuple);
    std::erase_if(waits_, [&t](const Wait& w) { return w.timer == &t; });
  }
  void advance(Clock::duration d) {
    now_ += d;
    std::erase_if(waits_, [this](const Wait& w) {
      if (w.at > now_) return false;
      w.timer->cancel();
      return true;
    });
  }

 private:
  struct Wait {
    asio::steady_timer* timer;
    Clock::time_point at;
  };
  std::vector<Wait> waits_;
  Clock::time_point now_{};
};

// Lets everything that is ready on the io thread run: the pipes hand bytes on through it.
net::awaitable<void> settle() {
  for (int i = 0; i < 50; ++i) co_await asio::post(asio::use_awaitable);
}

class RelayHalfOpen : public ::testing::TestWithParam<IdleCase> {};

TEST_P(RelayHalfOpen, IsCutOnlyWhenIdleForTheBound) {
  const IdleCase c = GetParam();
  test::run([c]() -> net::awaitable<void> {
    constexpr auto kIdle = 60s;  // on the test's own clock: nothing waits for it
    ManualIdleClock clock;
    auto ex = co_await asio::this_coro::executor;
    auto client = test::makePipe(ex);  // a: the client application, b: the relay's side
    auto server = test::makePipe(ex);  // a: the relay's side, b: the server application
    net::StreamConn& ender = c.clientEnds ? *client.a : *server.b;
    net::StreamConn& other = c.clientEnds ? *server.b : *client.a;
    net::StreamConn& receiver = c.clientEnds ? *client.a : *server.b;

    std::optional<RelayResult> result;
    asio::co_spawn(
        ex,
        [&]() -> net::awaitable<void> {
          result = co_await relay(*server.a, *client.b, kIdle, clock);
        },
        asio::detached);
    const auto ended = co_await ender.shutdownSend();
    EXPECT_FALSE(ended) << ended.message();
    co_await settle();

    for (int i = 0; i < c.trickles; ++i) {
      clock.advance(kIdle / 10);
      co_await settle();
      const auto w = co_await other.writeAll(test::bytes("."));
      EXPECT_FALSE(w.ec) << w.ec.message();
      co_await settle();
    }
    EXPECT_FALSE(result) << "cut while bytes kept coming";
    if (c.trickles > 0) {
      const auto otherEnded = co_await other.shutdownSend();
      EXPECT_FALSE(otherEnded) << otherEnded.message();
    } else {
      clock.advance(kIdle - 1s);
      co_await settle();
      EXPECT_FALSE(result) << "cut before the idle bound";
      clock.advance(1s);
    }
    co_await settle();
    EXPECT_TRUE(result) << "still held after the idle bound";
    if (!result) co_return;
    if (c.trickles > 0) {
      EXPECT_FALSE(result->ec) << result->ec.message();
      const test::ReadAll got = co_await test::readAll(receiver);
      EXPECT_EQ(test::text(got.data), std::string(static_cast<std::size_t>(c.trickles), '.'));
    } else {
      EXPECT_EQ(result->ec, net::Errc::timeout) << result->ec.message();
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayHalfOpen,
                         ::testing::Values(IdleCase{"ClientEndedServerSilent", true, 0},
                                           IdleCase{"ServerEndedClientSilent", false, 0},
                                           IdleCase{"ClientEndedServerTrickles", true, 20},
                                           IdleCase{"ServerEndedClientTrickles", false, 20}),
                         test::ByName());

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

// A pass-through cipher for the UDP relay tests. A picky one cannot open a datagram beginning
// with "bad".
class Plain final : public core::Cipher {
 public:
  explicit Plain(bool picky = false) : picky_(picky) {}
  std::unique_ptr<net::PacketConn> PacketConn(std::unique_ptr<net::PacketConn> c) const override {
    return c;
  }
  std::unique_ptr<net::StreamConn> StreamConn(std::unique_ptr<net::StreamConn> c) const override {
    return c;
  }
  std::unique_ptr<net::PacketCodec> NewPacketCodec() const override {
    struct Codec final : net::PacketCodec {
      explicit Codec(bool p) : picky(p) {}
      std::size_t prefix() const noexcept override { return 0; }
      std::size_t suffix() const noexcept override { return 0; }
      std::error_code seal(std::span<std::byte>) override { return {}; }
      std::error_code open(std::span<std::byte> b) override {
        const bool bad = picky && b.size() >= 3 && std::memcmp(b.data(), "bad", 3) == 0;
        return bad ? std::error_code(net::Errc::short_buffer) : std::error_code();
      }
      bool picky;
    };
    return std::make_unique<Codec>(picky_);
  }

 private:
  bool picky_;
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
    auto local = co_await ListenUdp(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(localPort)});
    EXPECT_FALSE(local.ec) << local.ec.message();
    if (local.ec) co_return;
    asio::co_spawn(ex,
                   UdpSocksLocal(ctx, std::move(local.socket), laddr,
                                 "127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                                 std::make_shared<Plain>(), {.timeout = 300ms}),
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
    for (int i = 0; i < 50 && n == 0; ++i) {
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

// A SOCKS5 UDP request datagram to 127.0.0.1:9.
const std::string kRequest = std::string("\0\0\0\x01\x7f\x00\x00\x01\x00\x09x", 11);

// The association of `client` as the server sees it (its address there) after one more request
// datagram from the client through the relay; a port of 0 when nothing arrived.
net::awaitable<udp::endpoint> associationOf(udp::socket& client, udp::socket& server,
                                            udp::endpoint relay) {
  co_await client.async_send_to(asio::buffer(kRequest), relay, asio::use_awaitable);
  udp::endpoint side;
  co_await receiveWithin(server, side, 2s);
  co_return side;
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
    asio::co_spawn(
        ex,
        UdpSocksLocal(
            ctx, udp::socket(ex, udp::endpoint(loopback, static_cast<unsigned short>(localPort))),
            "127.0.0.1:" + std::to_string(localPort),
            "127.0.0.1:" + std::to_string(server.local_endpoint().port()),
            std::make_shared<Plain>(), {.timeout = 1s}),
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
    // Under load the loop above may have sent the talker's datagram more than once: the server
    // reads past the copies still queued.
    bool heard = true;
    while (heard && (quietSide.port() == 0 || quietSide == talkerSide))
      heard = (co_await receiveWithin(server, quietSide, 2s)).has_value();
    EXPECT_TRUE(heard);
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

// An association's socket takes datagrams from the server alone: garbage from anyone else never
// reaches the cipher, while garbage from the server's own address still ends the association.
TEST(UdpRelay, OnlyTheServerCanEndAnAssociation) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::address_v4::loopback();
    udp::socket server(ex, udp::endpoint(loopback, 0));
    udp::socket client(ex, udp::endpoint(loopback, 0)), stray(ex, udp::endpoint(loopback, 0));
    auto ctx = std::make_shared<RunContext>();
    udp::socket local(ex, udp::endpoint(loopback, 0));
    const udp::endpoint relayEp = local.local_endpoint();
    asio::co_spawn(
        ex,
        UdpSocksLocal(ctx, std::move(local), "127.0.0.1:" + std::to_string(relayEp.port()),
                      "127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                      std::make_shared<Plain>(true), {.timeout = 2s}),
        asio::detached);
    const std::string d = std::string(3, '\0') + bytesOf(socks::ParseAddr("127.0.0.1:9")) + "x";
    const auto send = [](udp::socket& s, std::string_view text, const udp::endpoint& to) {
      return s.async_send_to(asio::buffer(text), to, asio::use_awaitable);
    };
    udp::endpoint side, from;
    for (int i = 0; i < 50 && side.port() == 0; ++i) {
      co_await send(client, d, relayEp);
      co_await receiveWithin(server, side, 20ms);
    }
    EXPECT_NE(side.port(), 0);
    if (side.port() == 0) co_return;

    co_await send(stray, "bad datagram from somebody else, 40 bytes", side);
    co_await send(server, "pong", side);
    EXPECT_EQ(co_await receiveWithin(client, from, 2s), std::string(3, '\0') + "pong");

    // From the server, the same garbage ends the association and closes its socket: a later
    // reply there reaches nobody, and the client's next datagram comes from a new socket.
    co_await send(server, "bad datagram from the server", side);
    co_await send(server, "late", side);
    udp::endpoint fresh = side;
    for (int i = 0; i < 50 && fresh == side; ++i) {
      co_await send(client, d, relayEp);
      const auto heard = co_await receiveWithin(server, fresh, 2s);
      if (!heard) break;
    }
    EXPECT_NE(fresh, side);
    co_await send(server, "fresh", fresh);
    EXPECT_EQ(co_await receiveWithin(client, from, 2s), std::string(3, '\0') + "fresh");
    ctx->cancel();
  }());
}

// A run's two halves on one context, as a start makes them: the SOCKS listener (towards no
// server: only UDP ASSOCIATE is asked of it here) and the UDP relay, towards `server`.
net::awaitable<unsigned short> openRun(std::shared_ptr<RunContext> ctx, const udp::socket& server,
                                       UdpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = co_await ListenTcp({asio::ip::address_v4::loopback(), 0}, "127.0.0.1:0");
  EXPECT_FALSE(listener.ec) << listener.ec.message();
  const unsigned short port = listener.acceptor->local_endpoint().port();
  const std::string laddr = "127.0.0.1:" + std::to_string(port);
  const std::string serverText = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  auto udpSide = co_await ListenUdp({asio::ip::address_v4::loopback(), port});
  EXPECT_FALSE(udpSide.ec) << udpSide.ec.message();
  asio::co_spawn(ex,
                 SocksLocal(ctx, listener.acceptor, laddr,
                            std::make_shared<Upstream>(ex, serverText, UpstreamOptions{.spare = 0}),
                            std::make_shared<Plain>()),
                 asio::detached);
  asio::co_spawn(ex,
                 UdpSocksLocal(ctx, std::move(udpSide.socket), laddr, serverText,
                               std::make_shared<Plain>(), limits),
                 asio::detached);
  co_return port;
}

// An association made under a UDP ASSOCIATE request ends, its socket closed, when the request's
// TCP connection closes; one the request does not cover (here: the request names the other
// client's port) lives on. The client's next datagram, with no request, makes a fresh one.
TEST(UdpRelay, AnAssociationEndsWithItsRequestsConnection) {
  socks::UDPEnabled = true;
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::address_v4::loopback();
    udp::socket server(ex, udp::endpoint(loopback, 0));
    udp::socket asked(ex, udp::endpoint(loopback, 0)), other(ex, udp::endpoint(loopback, 0));
    auto ctx = std::make_shared<RunContext>();
    const unsigned short port = co_await openRun(ctx, server, {.timeout = 5s});
    const udp::endpoint relayEp(loopback, port);

    tcp::socket control(ex);
    co_await control.async_connect({loopback, port}, asio::use_awaitable);
    const auto askedPort = asked.local_endpoint().port();
    const std::string request = std::string("\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01", 11) +
                                static_cast<char>(askedPort >> 8) +
                                static_cast<char>(askedPort & 0xff);
    co_await asio::async_write(control, asio::buffer(request), asio::use_awaitable);
    char reply[12];
    co_await asio::async_read(control, asio::buffer(reply), asio::use_awaitable);
    EXPECT_EQ(std::string(reply, 3), std::string("\x05\x00\x05", 3));

    const auto send = [](udp::socket& s, std::string_view text, const udp::endpoint& to) {
      return s.async_send_to(asio::buffer(text), to, asio::use_awaitable);
    };
    const auto sideOf = [&](udp::socket& from) { return associationOf(from, server, relayEp); };
    const udp::endpoint askedSide = co_await sideOf(asked);
    const udp::endpoint otherSide = co_await sideOf(other);
    udp::endpoint from;
    co_await send(server, "pong", askedSide);
    EXPECT_EQ(co_await receiveWithin(asked, from, 2s), std::string(3, '\0') + "pong");

    control.close();
    // Its socket is closed at once: a reply there reaches nobody. The other association stays.
    asio::steady_timer t(ex);
    udp::endpoint fresh = askedSide;
    for (int i = 0; i < 50 && fresh == askedSide; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
      fresh = co_await sideOf(asked);
    }
    EXPECT_NE(fresh, askedSide);
    co_await send(server, "late", askedSide);
    co_await send(server, "fresh", fresh);
    EXPECT_EQ(co_await receiveWithin(asked, from, 2s), std::string(3, '\0') + "fresh");
    EXPECT_EQ(co_await sideOf(other), otherSide);
    ctx->cancel();
  }());
  socks::UDPEnabled = false;
}

// A UDP relay with the given limits towards a server socket, on the io thread of the test.
net::awaitable<udp::endpoint> openRelay(std::shared_ptr<RunContext> ctx, const udp::socket& server,
                                        UdpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket local(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const udp::endpoint at = local.local_endpoint();
  asio::co_spawn(ex,
                 UdpSocksLocal(ctx, std::move(local), "127.0.0.1:" + std::to_string(at.port()),
                               "127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                               std::make_shared<Plain>(), limits),
                 asio::detached);
  co_return at;
}

// A full table makes room for a new client by ending the association least recently used
// (either way), its socket with it; the others carry on.
TEST(UdpRelay, BeyondTheCapTheLeastRecentlyUsedGoes) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::address_v4::loopback();
    udp::socket server(ex, udp::endpoint(loopback, 0));
    udp::socket a(ex, udp::endpoint(loopback, 0)), b(ex, udp::endpoint(loopback, 0)),
        c(ex, udp::endpoint(loopback, 0));
    auto ctx = std::make_shared<RunContext>();
    const udp::endpoint relay = co_await openRelay(ctx, server, {.timeout = 2s, .cap = 2});
    const auto sideOf = [&](udp::socket& client) { return associationOf(client, server, relay); };

    const udp::endpoint sideA = co_await sideOf(a);
    const udp::endpoint sideB = co_await sideOf(b);
    EXPECT_NE(sideA, sideB);
    EXPECT_EQ(co_await sideOf(a), sideA);  // a is used after b
    EXPECT_NE(co_await sideOf(c), sideA);  // b makes room for c
    EXPECT_EQ(co_await sideOf(a), sideA);

    const udp::endpoint newB = co_await sideOf(b);  // c makes room for b
    EXPECT_NE(newB, sideB);
    udp::endpoint from;
    co_await server.async_send_to(asio::buffer("late", 4), sideB, asio::use_awaitable);
    co_await server.async_send_to(asio::buffer("fresh", 5), newB, asio::use_awaitable);
    EXPECT_EQ(co_await receiveWithin(b, from, 2s), std::string(3, '\0') + "fresh");
    ctx->cancel();
  }());
}

// An association that has had its reply ends once nothing moves either way for the quiet limit;
// datagrams from its client keep it, and one that never had a reply keeps the idle limit.
TEST(UdpRelay, AnAnsweredAssociationEndsOnceQuiet) {
  test::run([]() -> net::awaitable<void> {
    constexpr auto kQuiet = 400ms;
    auto ex = co_await asio::this_coro::executor;
    const auto loopback = asio::ip::address_v4::loopback();
    udp::socket server(ex, udp::endpoint(loopback, 0));
    udp::socket answered(ex, udp::endpoint(loopback, 0)), talker(ex, udp::endpoint(loopback, 0)),
        unanswered(ex, udp::endpoint(loopback, 0));
    auto ctx = std::make_shared<RunContext>();
    const udp::endpoint relay = co_await openRelay(ctx, server, {.timeout = 4s, .quiet = kQuiet});
    const auto sideOf = [&](udp::socket& client) { return associationOf(client, server, relay); };

    udp::endpoint from;
    const udp::endpoint sideAnswered = co_await sideOf(answered);
    const udp::endpoint sideTalker = co_await sideOf(talker);
    const udp::endpoint sideUnanswered = co_await sideOf(unanswered);
    for (const auto& [client, side] : {std::pair{&answered, sideAnswered}, {&talker, sideTalker}}) {
      co_await server.async_send_to(asio::buffer("pong", 4), side, asio::use_awaitable);
      EXPECT_EQ(co_await receiveWithin(*client, from, 2s), std::string(3, '\0') + "pong");
    }

    // Three quiet limits long, only the talker's client sends, four times a limit.
    asio::steady_timer t(ex);
    for (int i = 0; i < 12; ++i) {
      t.expires_after(kQuiet / 4);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_EQ(co_await sideOf(talker), sideTalker) << i;
    }
    EXPECT_NE(co_await sideOf(answered), sideAnswered);
    EXPECT_EQ(co_await sideOf(unanswered), sideUnanswered);
    ctx->cancel();
  }());
}

// Whether the peer ends c (end of stream or reset) within d; what it sends meanwhile is dropped.
net::awaitable<bool> endsWithin(net::TcpConn& c, Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  auto waiting = std::make_shared<bool>(true);
  t.expires_after(d);
  t.async_wait([&c, waiting](std::error_code ec) {
    if (!ec && *waiting) c.cut();
  });
  std::byte buf[64];
  for (;;) {
    const auto r = co_await c.readSome(buf);
    if (r.ec) {
      *waiting = false;
      t.cancel();
      co_return !net::isTimeout(r.ec);
    }
  }
}

// A SOCKS listener with the given limits that relays, through a pass-through cipher, to a server
// that reads the (untagged IPv4) target and then echoes.
class HandshakeRig {
 public:
  static net::awaitable<std::unique_ptr<HandshakeRig>> open(TcpLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto rig = std::unique_ptr<HandshakeRig>(new HandshakeRig(ex));
    asio::co_spawn(ex, rig->echoLoop(), asio::detached);
    auto listener = co_await ListenTcp({asio::ip::address_v4::loopback(), 0}, "127.0.0.1:0");
    EXPECT_FALSE(listener.ec) << listener.ec.message();
    rig->port_ = listener.acceptor->local_endpoint().port();
    const std::string server = "127.0.0.1:" + std::to_string(rig->echo_.local_endpoint().port());
    asio::co_spawn(ex,
                   SocksLocal(rig->ctx_, listener.acceptor, "127.0.0.1:0",
                              std::make_shared<Upstream>(ex, server, UpstreamOptions{.spare = 0}),
                              std::make_shared<Plain>(), limits),
                   asio::detached);
    co_return rig;
  }
  ~HandshakeRig() {
    ctx_->cancel();
    echo_.close();
  }

  net::awaitable<std::unique_ptr<net::TcpConn>> connect(std::string send) {
    tcp::socket s(echo_.get_executor());
    co_await s.async_connect({asio::ip::address_v4::loopback(), port_}, asio::use_awaitable);
    if (!send.empty()) co_await asio::async_write(s, asio::buffer(send), asio::use_awaitable);
    co_return std::make_unique<net::TcpConn>(std::move(s));
  }

  // A client that shakes hands in full and is answered.
  net::awaitable<std::unique_ptr<net::TcpConn>> honest() {
    auto c =
        co_await connect(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 13));
    std::byte reply[12];
    const auto r = co_await net::readFull(*c, reply);
    EXPECT_FALSE(r.ec) << r.ec.message();
    co_return c;
  }

  static net::awaitable<std::string> echoOnce(net::TcpConn& c, std::string text) {
    co_await c.writeAll(test::bytes(text));
    std::string back(text.size(), '\0');
    const auto r = co_await net::readFull(c, std::as_writable_bytes(std::span(back)));
    co_return r.ec ? std::string() : back;
  }

 private:
  explicit HandshakeRig(asio::any_io_executor ex)
      : ctx_(std::make_shared<RunContext>()),
        echo_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  net::awaitable<void> echoLoop() {
    for (;;) {
      auto [ec, s] = co_await echo_.async_accept(net::useTuple);
      if (ec) co_return;
      asio::co_spawn(
          echo_.get_executor(),
          [](tcp::socket sock) -> net::awaitable<void> {
            net::TcpConn c(std::move(sock));
            std::byte buf[4096];
            if ((co_await net::readFull(c, std::span(buf).first(7))).ec) co_return;
            for (;;) {
              const auto r = co_await c.readSome(buf);
              if (r.ec || (co_await c.writeAll(std::span(buf).first(r.n))).ec) co_return;
            }
          }(std::move(s)),
          asio::detached);
    }
  }

  std::shared_ptr<RunContext> ctx_;
  tcp::acceptor echo_;
  unsigned short port_ = 0;
};

// A client that does not finish its greeting and request in time is let go; one that did keeps
// its connection however long it then stays quiet.
TEST(SocksLocalHandshake, HasADeadline) {
  test::run([]() -> net::awaitable<void> {
    constexpr auto kDeadline = 300ms;
    auto rig = co_await HandshakeRig::open({.handshake = kDeadline});
    auto honest = co_await rig->honest();
    auto silent = co_await rig->connect("");
    auto halfGreeting = co_await rig->connect("\x05");
    auto halfRequest = co_await rig->connect(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f", 8));
    const bool silentEnds = co_await endsWithin(*silent, 10s);
    const bool halfGreetingEnds = co_await endsWithin(*halfGreeting, 10s);
    const bool halfRequestEnds = co_await endsWithin(*halfRequest, 10s);
    EXPECT_TRUE(silentEnds);
    EXPECT_TRUE(halfGreetingEnds);
    EXPECT_TRUE(halfRequestEnds);

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    t.expires_after(2 * kDeadline);
    co_await t.async_wait(asio::use_awaitable);
    const std::string echoed = co_await HandshakeRig::echoOnce(*honest, "still here");
    EXPECT_EQ(echoed, "still here");
  }());
}

// Beyond the cap of connections in their handshake, each one accepted closes the oldest still
// shaking hands, so silent clients cannot take the descriptors an honest one needs.
TEST(SocksLocalHandshake, BeyondTheCapTheOldestWaitingIsClosed) {
  test::run([]() -> net::awaitable<void> {
    auto rig = co_await HandshakeRig::open({.handshake = 60s, .handshakeCap = 2});
    std::vector<std::unique_ptr<net::TcpConn>> silent;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await rig->connect(i % 2 ? "\x05" : "");
      silent.push_back(std::move(c));
    }
    const bool firstEnds = co_await endsWithin(*silent[0], 10s);
    const bool secondEnds = co_await endsWithin(*silent[1], 10s);
    EXPECT_TRUE(firstEnds);
    EXPECT_TRUE(secondEnds);

    auto honest = co_await rig->honest();  // takes the place of the oldest still waiting
    const std::string echoed = co_await HandshakeRig::echoOnce(*honest, "served");
    EXPECT_EQ(echoed, "served");
    const bool thirdEnds = co_await endsWithin(*silent[2], 10s);
    const bool fourthEnds = co_await endsWithin(*silent[3], 200ms);
    EXPECT_TRUE(thirdEnds);
    EXPECT_FALSE(fourthEnds);
  }());
}

// Clients count against the descriptor budget while they live. One that does not fit is closed
// at once rather than left waiting; one in its handshake that the cap closes gives its room back
// at once, to the client that came after it; one that leaves gives its room back.
TEST(SocksLocalHandshake, AClientBeyondTheDescriptorBudgetIsClosedAtOnce) {
  DescriptorBudget budget(2 * kClientDescriptors);
  test::run([&budget]() -> net::awaitable<void> {
    auto rig =
        co_await HandshakeRig::open({.handshake = 60s, .handshakeCap = 1, .descriptors = &budget});
    auto first = co_await rig->honest();
    auto silent = co_await rig->connect("");
    auto silentToo = co_await rig->connect("\x05");
    const bool silentEnds = co_await endsWithin(*silent, 10s);
    EXPECT_TRUE(silentEnds);
    auto second = co_await rig->honest();  // in the room silentToo leaves
    const bool silentTooEnds = co_await endsWithin(*silentToo, 10s);
    EXPECT_TRUE(silentTooEnds);
    EXPECT_EQ(budget.held(), budget.total());

    auto beyond = co_await rig->connect(
        std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 13));
    const bool beyondEnds = co_await endsWithin(*beyond, 10s);
    EXPECT_TRUE(beyondEnds) << "a client beyond the budget is closed";
    const std::string echoed = co_await HandshakeRig::echoOnce(*second, "still served");
    EXPECT_EQ(echoed, "still served");

    first->close();
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && budget.held() == budget.total(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(net::useTuple);
    }
    auto third = co_await rig->honest();
    const std::string echoedToo = co_await HandshakeRig::echoOnce(*third, "room again");
    EXPECT_EQ(echoedToo, "room again");
  }());
  EXPECT_EQ(budget.held(), 0u) << "every claim is given back";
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
