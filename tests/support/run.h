// A runner for a test's coroutine that cannot hang: it gives up at a deadline and says what was
// still pending, so a hang fails at once, under the test's name, instead of at the ctest timeout.
// Header only, without GoogleTest, so the fuzz targets use it too; a test executable names the
// running test through testNamer (set by support/test_name.cpp, which lp_test links).
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "net/stream_conn.h"

namespace lp::test {

// Far above what any honest test needs on a loaded machine, far below the ctest timeout.
inline constexpr std::chrono::seconds kRunDeadline{20};

struct RunOptions {
  std::chrono::milliseconds deadline = kRunDeadline;
  // What the coroutine does, for the failure message ("the relay of a half-closed pair").
  std::string_view what = {};
};

// The running test's "Suite.Name", or empty outside a test executable.
inline std::string (*testNamer)() = nullptr;

// Thrown when the deadline passes: the test fails with this message where the body threw it.
class RunTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message of a run that reached its deadline. ended: the coroutine itself had returned, and
// work it started (a detached task, a timer, a socket operation) was what kept the run going.
// Where run() was called. Not std::source_location: clang 14, which builds the fuzz targets,
// lacks the builtin that libstdc++ 12's one rests on; both compilers have these two.
struct CallSite {
  const char* file;
  unsigned line;
};

inline std::string runTimedOutText(const RunOptions& options, const CallSite& where, bool ended) {
  std::string out = std::string(where.file) + ":" + std::to_string(where.line) + ": ";
  if (testNamer != nullptr) out += testNamer() + ": ";
  out += "test::run gave up after " + std::to_string(options.deadline.count()) + " ms: ";
  out += ended ? "the coroutine returned, but work it started was still pending"
               : "the coroutine was still waiting";
  if (!options.what.empty()) out += " (" + std::string(options.what) + ")";
  return out;
}

// Runs one coroutine on a fresh io_context until it and everything it started have ended, and
// returns its result. Past the deadline the pending work is dropped (the io_context destroys it)
// and RunTimedOut is thrown.
template <class T>
T run(net::awaitable<T> aw, const RunOptions& options = {}, const char* file = __builtin_FILE(),
      unsigned line = __builtin_LINE()) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run_for(options.deadline);
  if (!io.stopped()) {
    const bool ended = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    throw RunTimedOut(runTimedOutText(options, {file, line}, ended));
  }
  return fut.get();
}

}  // namespace lp::test
