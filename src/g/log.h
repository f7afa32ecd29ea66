// The process-wide leveled console log, and the one way to the console for every other line.
// Log lines go to standard error (or to the sink a test installs):
//   ESC[<colour>m LEVL ESC[0m [YYYY/MM/DD HH:MM:SS]〔file:line, module.function()〕 message… ␠\n
// Format strings are checked at compile time. Arguments other than numbers are outside text:
// their control characters are escaped (ESC becomes \x1b) so no peer can drive the terminal.
//
// The caller formats a line whole and hands it to the writer thread of its stream (g/console.h),
// so no caller ever waits on the console. Each stream holds at most kConsoleLines lines and
// kConsoleBytes bytes not yet written; past that, lines are dropped and counted, and the stream
// reports the count in a warning line as soon as the console takes lines again. Fatal lines and
// the host identity line are never dropped; the identity line, and on the way out (exitNow) all
// that was handed over, is waited for, at most kConsoleExitWait.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "net/error_text.h"

namespace lp::log {

// Where a log call stands. Built from the compiler's location builtins, which every supported
// compiler has (std::source_location is missing from some standard libraries still in use).
struct SourceLoc {
  const char* file = "";
  unsigned line = 0;
  const char* function = "";
  static constexpr SourceLoc current(const char* file = __builtin_FILE(),
                                     unsigned line = __builtin_LINE(),
                                     const char* function = __builtin_FUNCTION()) noexcept {
    return {file, line, function};
  }
};

enum class Level : int { panic = 0, fatal = 1, error = 2, warn = 3, info = 4, debug = 5 };

inline constexpr std::size_t kConsoleLines = 4096;
inline constexpr std::size_t kConsoleBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kConsoleExitWait{2};
// How long the console's writer rests after a batch (see g::ConsoleWriter): a line waits at most
// that long behind the one before it. And the room its batch buffer keeps between batches.
inline constexpr std::chrono::milliseconds kConsolePace{10};
inline constexpr std::size_t kConsoleKeep = 64 * 1024;

void setLevel(Level l) noexcept;
Level level() noexcept;
inline bool enabled(Level l) noexcept { return static_cast<int>(l) <= static_cast<int>(level()); }

// Replaces the standard-error writer (tests): the sink gets each line at once, on the caller's
// thread. An empty function restores the writer.
void setSink(std::function<void(std::string_view line)> sink);

// Hands a finished line (the caller's line ends included) to standard output; dropped and counted
// when the stream is full.
void Out(std::string text);
// The same for a line that must not be lost; waits until it is written, at most kConsoleExitWait.
void OutAndWait(std::string text);

// The pieces of a line, exposed for tests.
std::string callerText(const SourceLoc& loc);
std::string layoutLine(Level l, std::string_view timestamp, std::string_view caller,
                       std::string_view message);
// Escapes what must not reach a console as itself: C0 controls and DEL as \x and two hex digits,
// a byte that is not valid UTF-8 likewise, and the C1 controls, the line separators and the
// bidirectional controls as \u and four hex digits. Everything else is kept as it is.
std::string escapeControls(std::string_view s);
// A URL as the console may show it: user and password, query values and the fragment masked
// ("https://***@host/path?token=***"), since any of them may carry a credential.
std::string maskUrl(std::string_view url);

// Writes one line (the message is taken as it is).
void write(Level l, const SourceLoc& loc, std::string_view message);
// Ends the process with the given code and no clean-up, once both streams have written what was
// handed over (at most kConsoleExitWait).
[[noreturn]] void exitNow(int code) noexcept;

template <class... Args>
struct Format {
  fmt::format_string<Args...> str;
  SourceLoc loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, const char* file = __builtin_FILE(),
                   unsigned line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
      : str(s), loc{file, line, function} {}
};

namespace detail {

struct Escaped {
  std::string text;
};

template <class T>
auto escapeArg(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Escaped{escapeControls(std::string_view(v))};
  } else {
    return Escaped{escapeControls(fmt::format("{}", v))};
  }
}

template <class... Args>
std::string format(fmt::string_view f, const Args&... args) {
  auto escaped = std::make_tuple(escapeArg(args)...);
  return std::apply([&](const auto&... e) { return fmt::vformat(f, fmt::make_format_args(e...)); },
                    escaped);
}

}  // namespace detail

template <class... Args>
void Debug(Format<std::type_identity_t<Args>...> f, const Args&... args) {
  if (enabled(Level::debug)) write(Level::debug, f.loc, detail::format(f.str, args...));
}
template <class... Args>
void Info(Format<std::type_identity_t<Args>...> f, const Args&... args) {
  if (enabled(Level::info)) write(Level::info, f.loc, detail::format(f.str, args...));
}
template <class... Args>
void Warn(Format<std::type_identity_t<Args>...> f, const Args&... args) {
  if (enabled(Level::warn)) write(Level::warn, f.loc, detail::format(f.str, args...));
}
template <class... Args>
void Error(Format<std::type_identity_t<Args>...> f, const Args&... args) {
  if (enabled(Level::error)) write(Level::error, f.loc, detail::format(f.str, args...));
}
// The completion handler of a detached coroutine (asio::co_spawn): an exception that escaped it is
// logged as the error line "<what> failed: <reason>", placed where the handler was made. Expected
// failures travel as values; this is for the unexpected ones.
struct FailureLogger {
  const char* what;
  SourceLoc loc;
  void operator()(std::exception_ptr e) const;
};
inline FailureLogger logFailureOf(const char* what, SourceLoc loc = SourceLoc::current()) {
  return {what, loc};
}

template <class... Args>
[[noreturn]] void Fatal(Format<std::type_identity_t<Args>...> f, const Args&... args) {
  write(Level::fatal, f.loc, detail::format(f.str, args...));
  exitNow(1);
}
// Most severe level: a failure nothing can recover from; the process ends with exit code 1.
template <class... Args>
[[noreturn]] void Panic(Format<std::type_identity_t<Args>...> f, const Args&... args) {
  write(Level::panic, f.loc, detail::format(f.str, args...));
  exitNow(1);
}

}  // namespace lp::log

template <>
struct fmt::formatter<lp::log::detail::Escaped> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const lp::log::detail::Escaped& e, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(e.text, ctx);
  }
};

// Errors print as their text, in UTF-8 whatever the system's code page.
template <>
struct fmt::formatter<std::error_code> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const std::error_code& ec, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(lp::net::errorText(ec), ctx);
  }
};
