// Work handed to another thread and awaited on the control server's: the answer comes back to
// the caller's thread, and silence ends at the deadline.
#include "cmds/windows/http/elsewhere.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace lp::http {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one coroutine on a fresh single-threaded context to its end.
template <class T>
std::optional<T> runHere(asio::io_context& io,
                         std::function<asio::awaitable<std::optional<T>>()> f) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await f(); }, asio::detached);
  io.restart();
  io.run();
  return out;
}

TEST(Elsewhere, AnswersComeBackAndSilenceEndsAtTheDeadline) {
  asio::io_context here;
  asio::thread_pool there(1);
  const auto ex = there.get_executor();

  // Work that answers: its value, computed on the other thread.
  EXPECT_EQ(runHere<int>(here,
                         [&] {
                           return runElsewhere<int>(
                               ex, [] { return 42; }, Clock::time_point::max());
                         }),
            42);

  // Work that never answers: nothing, once the deadline has passed.
  EXPECT_EQ(runHere<int>(here,
                         [&] {
                           return awaitReply<int>(
                               ex, [](const std::function<void(int)>&) {}, Clock::now());
                         }),
            std::nullopt);

  // An answer after the deadline is dropped: the caller has moved on and nothing breaks.
  std::promise<std::function<void(int)>> kept;
  auto late = kept.get_future();
  EXPECT_EQ(runHere<int>(
                here,
                [&] {
                  return awaitReply<int>(
                      ex, [&kept](const std::function<void(int)>& reply) { kept.set_value(reply); },
                      Clock::now());
                }),
            std::nullopt);
  late.get()(7);
  here.restart();
  EXPECT_NO_THROW(here.run());
}

}  // namespace
}  // namespace lp::http
