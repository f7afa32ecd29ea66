// Work that the control server's handlers hand to another thread and wait for without holding the
// server's own: the proxy's io thread (live view, starting a run) and a small fixed pool for the
// few calls that block (a name lookup, the logout notice's post).
//
// Thread: call from a coroutine on the control server's io_context (a single thread); the work
// runs on the executor given, and its reply comes back to the caller's executor. Bound: at the
// deadline the caller gets nothing, and a reply that comes later is dropped; the work itself is
// not cancelled. The caller's io_context must outlive the work (the control server's lives as
// long as the process).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "net/asio.h"

namespace lp::http {

// Posts begin(reply) to `there`; begin (or what it starts) calls reply once, on any thread.
template <class T>
asio::awaitable<std::optional<T>> awaitReply(asio::any_io_executor there,
                                             std::function<void(std::function<void(T)>)> begin,
                                             std::chrono::steady_clock::time_point deadline) {
  struct Waiting {
    explicit Waiting(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::optional<T> value;
  };
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(here);
  waiting->wake.expires_at(deadline);
  std::function<void(T)> reply = [here, waiting](T value) {
    // Back on the caller's thread, so the value and the timer need no lock.
    asio::post(here, [waiting, v = std::move(value)]() mutable {
      if (waiting->value) return;
      waiting->value = std::move(v);
      waiting->wake.cancel();
    });
  };
  // Copies, not moves: with GCC 12, a std::function moved out of a coroutine's parameter into a
  // handler for another thread was freed twice.
  asio::post(there, [begin, reply] { begin(reply); });
  std::ignore = co_await waiting->wake.async_wait(net::useTuple);
  co_return std::move(waiting->value);
}

// Runs f on `there` and waits for its result until the deadline.
template <class T>
asio::awaitable<std::optional<T>> runElsewhere(asio::any_io_executor there, std::function<T()> f,
                                               std::chrono::steady_clock::time_point deadline) {
  const std::function<void(std::function<void(T)>)> begin = [f](std::function<void(T)> reply) {
    reply(f());
  };
  co_return co_await awaitReply<T>(there, begin, deadline);
}

// The pool for blocking calls: a fixed number of threads, started with the first use.
asio::any_io_executor BlockingPool();

}  // namespace lp::http
