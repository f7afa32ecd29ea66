// The run-state record: starts and stops take turns on the control server's thread.
#include "cmds/windows/http/client_stat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace lp::http {
namespace {

// A start that waits for its listeners holds the turn; who asks meanwhile gets it in order, once
// it is handed on, and one whose request went away (its coroutine destroyed) is passed over.
TEST(RunState, StartsAndStopsTakeTurnsInOrder) {
  asio::io_context io;
  clientStat s;
  std::vector<std::string> order;
  asio::steady_timer opening(io, std::chrono::steady_clock::time_point::max());
  auto take = [&](std::string name, bool holds) -> asio::awaitable<void> {
    const clientStat::Turn turn = co_await s.turn();
    order.push_back(name);
    if (holds) std::ignore = co_await opening.async_wait(net::useTuple);
  };

  asio::co_spawn(io, take("first", true), asio::detached);
  io.poll();
  {
    asio::io_context gone;
    asio::co_spawn(gone, take("gone", false), asio::detached);
    gone.poll();
  }
  asio::co_spawn(io, take("second", false), asio::detached);
  asio::co_spawn(io, take("third", false), asio::detached);
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"first"});

  opening.cancel();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));

  // Nobody holds it now: the next one gets it at once.
  io.restart();  // it ran out of work
  asio::co_spawn(io, take("fourth", false), asio::detached);
  io.poll();
  EXPECT_EQ(order.back(), "fourth");
}

TEST(RunState, AProxyRunsWhileItsCancelIsHeld) {
  clientStat s;
  int cancelled = 0;
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(s.stop());
  clientStat::Run run;
  run.gracefulCancel = [&] { ++cancelled; };
  s.begin(std::move(run));
  EXPECT_TRUE(s.running());
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(s.stop());
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace lp::http
