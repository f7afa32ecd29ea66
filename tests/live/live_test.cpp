// The live view's counting: the rate window, the registry's totals and listing, and the counting
// decorators under real cipher framing.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/cipher.h"
#include "live/counted.h"
#include "live/rate.h"
#include "live/registry.h"
#include "net/asio.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"

namespace lp::live {

void PrintTo(const Bytes& b, std::ostream* os) {
  *os << "{up " << b.up << ", down " << b.down << "}";
}
void PrintTo(const Totals& t, std::ostream* os) {
  *os << "{tcp ";
  PrintTo(t.tcp, os);
  *os << ", udp ";
  PrintTo(t.udp, os);
  *os << "}";
}

namespace {

using namespace std::chrono_literals;
using T = RateWindow::Clock::time_point;

const T t0{};

void expectRate(const Rate& r, double up, double down) {
  EXPECT_DOUBLE_EQ(r.up, up);
  EXPECT_DOUBLE_EQ(r.down, down);
}

TEST(RateWindow, RatesComeFromTheCountsOverTheRealIntervals) {
  RateWindow w;
  w.sample(t0, {0, 0});
  w.sample(t0 + 1s, {1000, 5000});
  w.sample(t0 + 2s, {3000, 5000});
  w.sample(t0 + 4s, {7000, 5000});  // a late tick: 4000 bytes over two seconds
  expectRate(w.last(), 2000, 0);
  expectRate(w.average(10), 7000.0 / 4, 5000.0 / 4);  // fewer intervals than asked: all of them
  expectRate(w.average(2), 6000.0 / 3, 0);
  const auto h = w.history();
  ASSERT_EQ(h.size(), 3u);
  expectRate(h[0], 1000, 5000);
  expectRate(h[1], 2000, 0);
  expectRate(h[2], 2000, 0);
}

TEST(RateWindow, KeepsTheLastMinuteAndIgnoresSamplesOutOfOrder) {
  RateWindow w;
  expectRate(w.last(), 0, 0);
  w.sample(t0, {100, 100});
  expectRate(w.last(), 0, 0);  // one sample is no interval yet
  EXPECT_TRUE(w.history().empty());

  // Interval i carries i bytes up: after 100 of them the window holds intervals 41..100.
  std::uint64_t up = 100;
  for (int i = 1; i <= 100; ++i) {
    up += static_cast<std::uint64_t>(i);
    w.sample(t0 + std::chrono::seconds(i), {up, 100});
  }
  const auto h = w.history();
  ASSERT_EQ(h.size(), RateWindow::kHistory);
  EXPECT_DOUBLE_EQ(h.front().up, 41);
  EXPECT_DOUBLE_EQ(h.back().up, 100);
  expectRate(w.average(10), (91 + 100) / 2.0, 0);

  w.sample(t0 + 100s, {up + 999, 100});  // same instant: ignored
  w.sample(t0 + 50s, {up + 999, 100});   // earlier: ignored
  expectRate(w.last(), 100, 0);
  w.sample(t0 + 101s, {up - 5, 100});  // a count that went down reads as no traffic
  expectRate(w.last(), 0, 0);
}

TEST(Registry, TotalsAddOpenAndEndedEntriesPerRunAndProcess) {
  Registry reg(1234);
  const auto r1 = reg.beginRun({.socks = "127.0.0.1:1080", .server = "s:1", .method = "m"});
  TcpEntry a{.run = r1}, lingering{.run = r1};
  UdpEntry u{.run = r1};
  reg.add(a);
  reg.add(lingering);
  reg.add(u);
  a.flow.addUp(10);
  a.flow.addDown(20);
  lingering.flow.addDown(5);
  u.flow.addUp(1);
  u.flow.addDown(2);
  reg.remove(a);  // its counts stay in both totals
  a.flow.addUp(1000);

  auto v = reg.traffic();
  EXPECT_EQ(v.processStartedMs, 1234);
  EXPECT_EQ(v.process, (Totals{{10, 25}, {1, 2}}));
  ASSERT_TRUE(v.run);
  EXPECT_EQ(v.run->id, r1);
  EXPECT_EQ(v.run->socks, "127.0.0.1:1080");
  EXPECT_EQ(v.run->bytes, (Totals{{10, 25}, {1, 2}}));
  EXPECT_EQ(v.tcpConnections, 1u);
  EXPECT_EQ(v.udpAssociations, 1u);

  // Traffic while no run is current: counted for the process, but no run and no rates.
  reg.endRun(r1);
  reg.tick(t0);
  lingering.flow.addDown(4000);
  reg.tick(t0 + 1s);
  v = reg.traffic();
  EXPECT_FALSE(v.run);
  expectRate(v.rate, 0, 0);
  EXPECT_TRUE(v.history.empty());
  EXPECT_EQ(v.process.tcp, (Bytes{10, 4025}));

  // A new run starts from zero; what the old run's connections carry is not the new run's.
  const auto r2 = reg.beginRun({});
  EXPECT_EQ(r2, r1 + 1);
  lingering.flow.addDown(1);
  reg.remove(lingering);
  reg.remove(u);
  v = reg.traffic();
  ASSERT_TRUE(v.run);
  EXPECT_EQ(v.run->bytes, Totals{});
  EXPECT_EQ(v.process, (Totals{{10, 4026}, {1, 2}}));
  EXPECT_EQ(v.tcpConnections, 0u);
  EXPECT_EQ(v.udpAssociations, 0u);
  reg.tick(t0 + 2s);  // the window goes on across runs: the last second carried one byte
  expectRate(reg.traffic().rate, 0, 1);
  reg.endRun(r1);  // not the current run: nothing changes
  EXPECT_TRUE(reg.traffic().run);
}

TEST(Registry, CloseCutsOnlyTheListedConnection) {
  Registry reg;
  int cutA = 0, cutB = 0;
  TcpEntry a{.run = 3, .client = "127.0.0.1:5000", .target = "a.test:443"};
  TcpEntry b{.run = 4, .client = "127.0.0.1:5001", .target = "[::1]:80"};
  a.cut = [&] { ++cutA; };
  b.cut = [&] { ++cutB; };
  reg.add(a);
  reg.add(b);
  b.flow.addUp(7);

  const auto list = reg.connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[0].target, "a.test:443");
  EXPECT_EQ(list[1].client, "127.0.0.1:5001");
  EXPECT_EQ(list[1].run, 4u);
  EXPECT_EQ(list[1].bytes, (Bytes{7, 0}));

  EXPECT_TRUE(reg.close(b.id));
  EXPECT_EQ(cutA, 0);
  EXPECT_EQ(cutB, 1);
  EXPECT_FALSE(reg.close(b.id + 100));
  reg.remove(a);
  EXPECT_FALSE(reg.close(a.id));
  EXPECT_EQ(cutA, 0);
  reg.remove(b);
}

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(i * 7 & 0xFF);
  return b;
}

// What an AEAD-128 stream of n payload bytes is on the wire: the salt, then per chunk of at most
// 0x3FFF bytes a sealed 2-byte length and a sealed payload, each with a 16-byte tag.
std::uint64_t aead128Wire(std::uint64_t n) {
  return 16 + (n + 0x3FFE) / 0x3FFF * (2 + 16 + 16) + n;
}

TEST(Counted, CountsTheSocketBytesUnderRealFramingBothWays) {
  Registry reg;
  test::run([&]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto aes = core::PickCipher("aes-128-gcm", {}, "pw").cipher;
    test::ScriptedConn client;
    client.setAddrs("127.0.0.1:1080", "127.0.0.1:40000");
    auto [nearEnd, farEndRaw] = test::makePipe(ex, {.maxRead = 1500});
    auto rc = aes->StreamConn(
        std::make_unique<CountedStream>(std::move(nearEnd), reg, 9, client, "example.org:443"));
    auto farEnd = aes->StreamConn(std::move(farEndRaw));

    const auto up = pattern(100000), down = pattern(50000);
    std::vector<std::byte> got(up.size());
    EXPECT_FALSE((co_await rc->writeAll(up)).ec);
    EXPECT_FALSE((co_await net::readFull(*farEnd, got)).ec);
    EXPECT_EQ(got, up);
    got.resize(down.size());
    EXPECT_FALSE((co_await farEnd->writeAll(down)).ec);
    EXPECT_FALSE((co_await net::readFull(*rc, got)).ec);
    EXPECT_EQ(got, down);

    const auto list = reg.connections();
    EXPECT_EQ(list.size(), 1u);
    if (list.size() == 1) {
      EXPECT_EQ(list[0].bytes, (Bytes{aead128Wire(up.size()), aead128Wire(down.size())}));
      EXPECT_EQ(list[0].target, "example.org:443");
      EXPECT_EQ(list[0].client, "127.0.0.1:40000");
      EXPECT_EQ(list[0].run, 9u);
    }
    rc.reset();  // the connection ends: unlisted, its counts kept in the totals
    EXPECT_TRUE(reg.connections().empty());
    EXPECT_EQ(reg.processTotals().tcp, (Bytes{aead128Wire(up.size()), aead128Wire(down.size())}));
  }());
}

TEST(Counted, BulkCopiesThroughAPassThroughCipherAreCounted) {
  Registry reg;
  test::run([&]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto dummy = core::PickCipher("dummy", {}, "").cipher;
    auto [clientApp, client] = test::makePipe(ex, {.maxRead = 4000});
    auto [nearEnd, farEnd] = test::makePipe(ex, {.maxRead = 3000});
    auto rc = dummy->StreamConn(
        std::make_unique<CountedStream>(std::move(nearEnd), reg, 1, *client, "a.test:80"));

    // The relay's two bulk copies, as the relay runs them on the wrapped server connection.
    EXPECT_FALSE((co_await clientApp->writeAll(pattern(70000))).ec);
    clientApp->close();
    const auto upCopy = co_await rc->readFrom(*client);
    EXPECT_FALSE(upCopy.ec);
    EXPECT_EQ(upCopy.n, 70000);
    EXPECT_FALSE((co_await farEnd->writeAll(pattern(30000))).ec);
    farEnd->close();
    auto [sink, sinkApp] = test::makePipe(ex);
    const auto downCopy = co_await rc->writeTo(*sink);
    EXPECT_FALSE(downCopy.ec);
    EXPECT_EQ(reg.processTotals().tcp, (Bytes{70000, 30000}));
  }());
}

TEST(Counted, CloseFromTheRegistryEndsPendingReadsOnBothSides) {
  Registry reg;
  test::run([&]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [clientApp, client] = test::makePipe(ex);
    auto [nearEnd, farEnd] = test::makePipe(ex);
    CountedStream server(std::move(nearEnd), reg, 1, *client, "a.test:80");
    std::error_code clientEnd, serverEnd;
    int ended = 0;
    auto pendingRead = [&](net::StreamConn& c, std::error_code& into) -> net::awaitable<void> {
      std::byte b[16];
      into = (co_await c.readSome(b)).ec;
      ++ended;
    };
    asio::co_spawn(ex, pendingRead(*client, clientEnd), asio::detached);
    asio::co_spawn(ex, pendingRead(server, serverEnd), asio::detached);
    asio::steady_timer t(ex);
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(ended, 0);

    EXPECT_TRUE(reg.close(server.entry().id));
    for (int i = 0; i < 100 && ended < 2; ++i) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(clientEnd, net::Errc::timeout);
    EXPECT_EQ(serverEnd, net::Errc::timeout);
  }());
}

}  // namespace
}  // namespace lp::live
