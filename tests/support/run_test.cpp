#include "support/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "net/asio.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

net::awaitable<void> waitForever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(net::useTuple);
}

// A hang ends the test at the deadline with a message that says which test, which call, how long
// it waited, what the caller said it was doing, and whether the coroutine itself was what hung.
TEST(TestRun, AHangFailsAtTheDeadlineSayingWhatWasPending) {
  struct Case {
    const char* name;
    std::function<net::awaitable<void>()> body;
    const char* pending;
  };
  const std::vector<Case> cases = {
      {"the coroutine waits", waitForever, "the coroutine was still waiting"},
      {"the coroutine left a task behind",
       []() -> net::awaitable<void> {
         asio::co_spawn(co_await asio::this_coro::executor, waitForever(), asio::detached);
       },
       "the coroutine returned, but work it started was still pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    try {
      run(c.body(), {.deadline = 50ms, .what = "waiting for a reply"});
      ADD_FAILURE() << "the run ended";
    } catch (const RunTimedOut& e) {
      message = e.what();
    }
    for (const std::string part :
         {"run_test.cpp:", "TestRun.AHangFailsAtTheDeadlineSayingWhatWasPending",
          "gave up after 50 ms", "(waiting for a reply)", c.pending})
      EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  }
}

}  // namespace
}  // namespace lp::test
