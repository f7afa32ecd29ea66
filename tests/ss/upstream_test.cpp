#include "ss/upstream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/asio.h"
#include "support/memory_conn.h"

namespace lp::ss {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback server that accepts and keeps every connection, in the order they came.
class FarEnd {
 public:
  explicit FarEnd(const asio::any_io_executor& ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string name() const {
    return "localhost:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::size_t accepted() const { return accepted_.size(); }
  tcp::socket& at(std::size_t i) { return *accepted_.at(i); }
  // The accepted connection whose client end is s, or accepted() when there is none.
  std::size_t indexOf(const tcp::socket& s) const {
    for (std::size_t i = 0; i < accepted_.size(); ++i)
      if (accepted_[i]->remote_endpoint() == s.local_endpoint()) return i;
    return accepted_.size();
  }
  void stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : accepted_) s->close(ignored);
  }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(net::useTuple);
      if (ec) co_return;
      accepted_.push_back(std::make_unique<tcp::socket>(std::move(s)));
    }
  }
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<tcp::socket>> accepted_;
};

// A check that ends the test's coroutine when it fails (ASSERT_ returns, which a coroutine may
// not). The condition holds no co_await: take its value first.
#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Waits until pred holds, a few milliseconds at a time, for at most limit; returns pred().
net::awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    t.expires_after(5ms);
    co_await t.async_wait(net::useTuple);
  }
  co_return pred();
}

// Lets every handler already queued on the io thread run (one thread: they run in order).
net::awaitable<void> settle() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A clock the test moves by hand; the idle bound sees a move once told (Upstream::recheckIdle).
class HandClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now_; };
  }
  void advance(std::chrono::steady_clock::duration d, Upstream& up) {
    now_ += d;
    up.recheckIdle();
  }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Whether the far end's side of a connection has been ended by its client (end of stream or
// reset waiting), looked at without blocking.
bool endedByClient(tcp::socket& s) {
  std::error_code ec;
  s.non_blocking(true, ec);
  std::array<char, 16> buf;
  const std::size_t n = s.read_some(asio::buffer(buf), ec);
  return n == 0 && ec && ec != asio::error::would_block;
}

TEST(ReadyConnections, ATakenOneSkipsTheDialAndIsReplaced) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd farEnd(ex);
    auto up = std::make_shared<Upstream>(ex, farEnd.address(), UpstreamOptions{.spare = 2});

    Dialed first = co_await up->take();
    CO_REQUIRE(!first.ec);
    EXPECT_FALSE(first.ready) << "the first connection of a run dials";
    const bool readyBehind =
        co_await until([&] { return up->readyCount() == 2 && farEnd.accepted() == 3; });
    CO_REQUIRE(readyBehind);

    // The next connection rides one that was open before it was asked for, and nothing
    // carries a byte before its owner writes one.
    const std::size_t before = farEnd.accepted();
    Dialed second = co_await up->take();
    CO_REQUIRE(!second.ec);
    EXPECT_TRUE(second.ready);
    EXPECT_LT(farEnd.indexOf(second.socket), before);
    co_await asio::async_write(second.socket, asio::buffer("x", 1), net::useTuple);
    std::array<char, 1> got{};
    auto& farSide = farEnd.at(farEnd.indexOf(second.socket));
    co_await asio::async_read(farSide, asio::buffer(got), net::useTuple);
    EXPECT_EQ(got[0], 'x');

    // The one taken is replaced.
    const bool replaced =
        co_await until([&] { return up->readyCount() == 2 && farEnd.accepted() == 4; });
    EXPECT_TRUE(replaced);
    up->close();
    farEnd.stop();
  }());
}

TEST(ReadyConnections, TheIdleBoundClosesThemAndNothingReplacesThem) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd farEnd(ex);
    HandClock clock;
    auto up = std::make_shared<Upstream>(
        ex, farEnd.address(), UpstreamOptions{.spare = 2, .idle = 10s, .now = clock.fn()});
    Dialed first = co_await up->take();
    CO_REQUIRE(!first.ec);
    const bool allReady =
        co_await until([&] { return up->readyCount() == 2 && farEnd.accepted() == 3; });
    CO_REQUIRE(allReady);
    const std::size_t a = farEnd.indexOf(first.socket);
    std::vector<std::size_t> spares;
    for (std::size_t i = 0; i < 3; ++i)
      if (i != a) spares.push_back(i);

    // Before the bound they stay.
    clock.advance(9s, *up);
    co_await settle();
    EXPECT_EQ(up->readyCount(), 2u);

    clock.advance(1s, *up);
    const bool expired = co_await until([&] { return up->readyCount() == 0; });
    EXPECT_TRUE(expired);
    for (std::size_t i : spares) {
      const bool ended = co_await until([&] { return endedByClient(farEnd.at(i)); });
      EXPECT_TRUE(ended) << "spare " << i;
    }
    EXPECT_FALSE(endedByClient(farEnd.at(a))) << "a connection in use is its owner's";

    // An idle proxy opens nothing, however long it stays idle.
    clock.advance(1h, *up);
    co_await settle();
    EXPECT_EQ(up->dials(), 3u);
    EXPECT_EQ(up->readyCount(), 0u);
    up->close();
    farEnd.stop();
  }());
}

TEST(ReadyConnections, CloseEndsThemAndLaterConnectionsDialAlone) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd farEnd(ex);
    auto up = std::make_shared<Upstream>(ex, farEnd.address(), UpstreamOptions{.spare = 3});
    Dialed first = co_await up->take();
    CO_REQUIRE(!first.ec);
    const bool allReady =
        co_await until([&] { return up->readyCount() == 3 && farEnd.accepted() == 4; });
    CO_REQUIRE(allReady);

    up->close();
    EXPECT_EQ(up->readyCount(), 0u);
    for (std::size_t i = 0; i < farEnd.accepted(); ++i) {
      if (farEnd.at(i).remote_endpoint() == first.socket.local_endpoint()) continue;
      const bool ended = co_await until([&] { return endedByClient(farEnd.at(i)); });
      EXPECT_TRUE(ended) << i;
    }
    EXPECT_FALSE(endedByClient(farEnd.at(farEnd.indexOf(first.socket))))
        << "a connection in use is its owner's";

    // A take begins its dials before it returns: the one dial here is the taker's own.
    const std::size_t before = up->dials();
    Dialed late = co_await up->take();
    CO_REQUIRE(!late.ec);
    EXPECT_FALSE(late.ready);
    EXPECT_EQ(up->dials(), before + 1) << "nothing is kept after close";
    EXPECT_EQ(up->readyCount(), 0u);
    farEnd.stop();
  }());
}

TEST(ReadyConnections, NoneWhenTurnedOff) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd farEnd(ex);
    auto up = std::make_shared<Upstream>(ex, farEnd.address(), UpstreamOptions{.spare = 0});
    std::vector<Dialed> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(co_await up->take());
      CO_REQUIRE(!conns.back().ec);
      EXPECT_FALSE(conns.back().ready);
    }
    EXPECT_EQ(up->dials(), 3u);
    EXPECT_EQ(up->readyCount(), 0u);
    up->close();
    farEnd.stop();
  }());
}

TEST(ReadyConnections, TheServerIsLookedUpOnceAndAgainAfterAFailedDial) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd farEnd(ex);
    auto up = std::make_shared<Upstream>(ex, farEnd.name(), UpstreamOptions{.spare = 0});

    // Connections that need the address together share one lookup.
    std::vector<Dialed> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(Dialed{{}, tcp::socket(ex), false});
    int done = 0;
    for (auto& c : conns)
      asio::co_spawn(
          ex,
          [&up, &c, &done]() -> net::awaitable<void> {
            c = co_await up->take();
            ++done;
          },
          asio::detached);
    const bool allDone = co_await until([&] { return done == 3; });
    CO_REQUIRE(allDone);
    for (auto& c : conns) EXPECT_FALSE(c.ec) << c.ec.message();
    Dialed more = co_await up->take();
    EXPECT_FALSE(more.ec);
    EXPECT_EQ(up->lookups(), 1u);

    // The server goes away: the dial fails on the known address, and the next one looks afresh.
    farEnd.stop();
    Dialed failed = co_await up->take();
    EXPECT_TRUE(failed.ec);
    EXPECT_EQ(up->lookups(), 1u);
    failed = co_await up->take();
    EXPECT_TRUE(failed.ec);
    EXPECT_EQ(up->lookups(), 2u);
    up->close();
  }());
}

// Ready connections follow a server that answers: one that is down is tried once per client
// connection, not once more for every ready connection that would stand behind it.
TEST(ReadyConnections, AServerThatIsDownIsTriedOncePerConnection) {
  test::run([]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FarEnd farEnd(ex);
    auto up = std::make_shared<Upstream>(ex, farEnd.address(), UpstreamOptions{.spare = 4});
    farEnd.stop();
    for (std::size_t i = 1; i <= 3; ++i) {
      Dialed failed = co_await up->take();
      EXPECT_TRUE(failed.ec);
      EXPECT_EQ(up->dials(), i);
    }
    EXPECT_EQ(up->readyCount(), 0u);
    up->close();
  }());
}

// A ready connection is handed out only while the server has neither ended it nor spoken on it.
TEST(ReadyConnections, StillUnusedLooksWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> serverDoes;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"left alone", [](tcp::socket&) {}, true},
      {"closed by the server", [](tcp::socket& s) { s.close(); }, false},
      {"reset by the server",
       [](tcp::socket& s) {
         s.set_option(asio::socket_base::linger(true, 0));
         s.close();
       },
       false},
      {"the server spoke first", [](tcp::socket& s) { asio::write(s, asio::buffer("hi", 2)); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run([&c]() -> net::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), net::useTuple);
      auto [ec, server] = co_await acceptor.async_accept(net::useTuple);
      CO_REQUIRE(!ec);
      c.serverDoes(server);
      if (c.usable) {
        EXPECT_TRUE(stillUnused(client));
      } else {
        const bool seen = co_await until([&] { return !stillUnused(client); });
        EXPECT_TRUE(seen);
      }
    }());
  }
}

}  // namespace
}  // namespace lp::ss
