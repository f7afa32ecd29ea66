/*
 * Builds console lines and passes them on without writing to the console on the caller's thread.
 * write lays a line out, then gives it to the sink if one is set, otherwise to the standard error
 * stream; Out and OutAndWait use standard output. Each stream makes its writer on first use, and
 * that writer gathers a batch in one buffer before writing it. On the way out flushAll gives the
 * started writers a limited time to finish. escapeControls and maskUrl clean text beforehand,
 * since write takes its message as it is.
 */
#include "g/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "g/console.h"
#include "g/utf8.h"
#include "net/platform.h"

namespace lp::log {
namespace {

std::atomic<int> gLevel{static_cast<int>(Level::info)};
std::mutex gSinkMutex;
// Lets write skip the mutex while no sink is set, the usual case.
std::atomic<bool> gHasSink{false};
std::function<void(std::string_view)> gSink;

struct LevelInfo {
  const char* text;
  int colour;
};

LevelInfo levelInfo(Level l) {
  switch (l) {
    case Level::panic:
      return {"PANI", 31};
    case Level::fatal:
      return {"FATA", 31};
    case Level::error:
      return {"ERRO", 31};
    case Level::warn:
      return {"WARN", 33};
    case Level::info:
      return {"INFO", 36};
    case Level::debug:
      return {"DEBU", 37};
  }
  return {"UNKN", 37};
}

// The local time of a line, to the second; a thread formats it once a second.
std::string_view timestampNow() {
  // One cache per thread needs no lock. The returned view points into it, so it holds only until
  // the same thread asks again in another second.
  struct Cache {
    std::time_t t = -1;
    std::size_t len = 0;
    char text[32];
  };
  thread_local Cache cache;
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (t != cache.t) {
    const std::tm tm = net::localTime(t);
    cache.len = std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S", &tm);
    cache.t = t;
  }
  return {cache.text, cache.len};
}

std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): two characters of three
  // bytes each give 2, not 6.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
  return n;
}

// "awaitable<X> lp::ss::relay(A&, B&)" -> "relay"; lambdas report their enclosing function.
std::string_view functionName(std::string_view f) {
  if (auto lambda = f.find("::<lambda"); lambda != std::string_view::npos) f = f.substr(0, lambda);
  // Cut the parameter list: the '(' that matches the last ')'.
  if (auto close = f.rfind(')'); close != std::string_view::npos) {
    // Counting depth from the right skips nested parentheses: "void f(void (*)(int))" is cut at
    // the "(" after f, not at the one before int.
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (f[i] == ')') ++depth;
      if (f[i] == '(' && --depth == 0) {
        f = f.substr(0, i);
        break;
      }
    }
  }
  // Drop template arguments of the function itself, then the return type and qualification.
  if (!f.empty() && f.back() == '>') {
    int depth = 0;
    for (std::size_t i = f.size(); i-- > 0;) {
      if (f[i] == '>') ++depth;
      if (f[i] == '<' && --depth == 0) {
        f = f.substr(0, i);
        break;
      }
    }
  }
  if (auto colon = f.rfind("::"); colon != std::string_view::npos) f = f.substr(colon + 2);
  if (auto space = f.rfind(' '); space != std::string_view::npos) f = f.substr(space + 1);
  while (!f.empty() && (f.front() == '*' || f.front() == '&')) f.remove_prefix(1);
  return f;
}

std::string droppedLine(const char* stream, std::uint64_t n) {
  return layoutLine(Level::warn, timestampNow(), callerText(SourceLoc::current()),
                    fmt::format("console: {} {} dropped while {} was blocked", n,
                                n == 1 ? "line" : "lines", stream));
}

// Declared early because Stream::writer registers it with atexit, while its body needs the streams
// defined below.
void flushAll();

// The writers are made on first use and never destroyed: the process ends by _Exit or by a return
// from main, and a destructor would have to wait for a console that may never take its lines.
struct Stream {
  Stream(std::FILE* f, const char* n) : file(f), name(n) {}

  std::FILE* const file;
  const char* const name;
  std::once_flag once;
  // Null until the first line; flushAll reads it directly so that it does not start a writer just
  // to flush it. The release store pairs with the acquire loads, so whoever sees the pointer sees
  // a finished writer.
  std::atomic<g::ConsoleWriter*> started{nullptr};

  g::ConsoleWriter& writer() {
    if (auto* w = started.load(std::memory_order_acquire)) return *w;
    std::call_once(once, [this] {
      // A return from main (the usage paths, test programs) still writes what was handed over.
      std::atexit(flushAll);
      // The lines of a batch go out in one write. Both functions run on the writer's thread.
      auto pending = std::make_shared<std::string>();
      started.store(
          new g::ConsoleWriter([pending](std::string_view line) { pending->append(line); },
                               [n = name](std::uint64_t count) { return droppedLine(n, count); },
                               {kConsoleLines, kConsoleBytes},
                               [pending, f = file] {
                                 std::fwrite(pending->data(), 1, pending->size(), f);
                                 std::fflush(f);
                                 pending->clear();
                                 // clear() keeps the capacity, so without this one huge batch
                                 // would hold its memory for the rest of the process.
                                 if (pending->capacity() > kConsoleKeep) pending->shrink_to_fit();
                               },
                               kConsolePace),
          std::memory_order_release);
    });
    return *started.load(std::memory_order_acquire);
  }
};

// Function statics, so that a line logged while other modules initialise finds its stream.
Stream& errStream() {
  static Stream s(stderr, "standard error");
  return s;
}
Stream& outStream() {
  static Stream s(stdout, "standard output");
  return s;
}

void flushAll() {
  // Taken once for both streams: the whole wait is at most kConsoleExitWait, and time spent on
  // standard error is no longer there for standard output.
  const auto deadline = std::chrono::steady_clock::now() + kConsoleExitWait;
  for (Stream* s : {&errStream(), &outStream()})
    if (auto* w = s->started.load(std::memory_order_acquire)) w->flush(deadline);
}

}  // namespace

void setLevel(Level l) noexcept { gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() noexcept { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gSinkMutex);
  // The flag is read from sink before the move, which leaves sink unspecified. A writer that sees
  // the flag early still waits for the mutex and then finds the new sink.
  gHasSink.store(static_cast<bool>(sink), std::memory_order_release);
  gSink = std::move(sink);
}

void Out(std::string text) { outStream().writer().push(std::move(text)); }

// Returning does not prove that the line was written: the wait also ends at the deadline.
void OutAndWait(std::string text) {
  auto& w = outStream().writer();
  w.waitWritten(w.pushKept(std::move(text)), std::chrono::steady_clock::now() + kConsoleExitWait);
}

// The module is the last directory of the path: "/a/src/g/log.cpp" gives file "log.cpp" and module
// "g". A path with no "/" has no module, and the name stands alone.
std::string callerText(const SourceLoc& loc) {
  std::string_view file = loc.file;
  std::string_view module;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    std::string_view dir = file.substr(0, slash);
    file = file.substr(slash + 1);
    auto prev = dir.rfind('/');
    module = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
  }
  std::string_view fn = functionName(loc.function);
  if (module.empty()) return fmt::format("〔{}:{}, {}()〕", file, loc.line, fn);
  return fmt::format("〔{}:{}, {}.{}()〕", file, loc.line, module, fn);
}

std::string layoutLine(Level l, std::string_view timestamp, std::string_view caller,
                       std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const LevelInfo info = levelInfo(l);
  std::string line =
      fmt::format("\x1b[{}m{}\x1b[0m[{}]{} {}", info.colour, info.text, timestamp, caller, message);
  const std::size_t chars = utf8Length(message);
  // Pads short messages to 44 characters, so a message of 10 gets 34 spaces; longer ones are not
  // cut.
  if (chars < 44) line.append(44 - chars, ' ');
  line += " \n";
  return line;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Covers newline and tab too, so an escaped argument cannot split its log line in two.
    if (c < 0x20 || c == 0x7F) {
      g::appendX2(out, c);
      ++i;
      continue;
    }
    const g::Utf8Char u = g::utf8Front(s.substr(i));
    if (u.len == 0) {
      g::appendX2(out, c);
      ++i;
    } else {
      if (g::consoleHides(u.cp)) {
        g::appendU4(out, u.cp);
      } else {
        out.append(s.substr(i, u.len));
      }
      i += u.len;
    }
  }
  return out;
}

std::string maskUrl(std::string_view url) {
  constexpr auto npos = std::string_view::npos;
  std::string out;
  const auto scheme = url.find("://");
  const std::size_t authority = scheme == npos ? 0 : scheme + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  out.append(url.substr(0, authority));
  std::string_view host = url.substr(authority, authorityEnd - authority);
  // The last "@" ends the user part, so a password that itself holds an "@" is masked whole:
  // "u:p@q@h" becomes "***@h".
  if (const auto at = host.rfind('@'); at != npos) {
    out += "***@";
    host.remove_prefix(at + 1);
  }
  out.append(host);

  std::string_view rest = url.substr(authorityEnd);
  const auto pathEnd = rest.find_first_of("?#");
  out.append(rest.substr(0, pathEnd));
  if (pathEnd == npos) return out;
  rest.remove_prefix(pathEnd);
  // Otherwise rest starts with "#", and a "?" further on belongs to the fragment, not to a query.
  if (rest.front() == '?') {
    const auto hash = rest.find('#');
    std::string_view query = rest.substr(1, hash == npos ? npos : hash - 1);
    out += '?';
    while (!query.empty()) {
      const auto sep = query.find_first_of("&;");
      const std::string_view field = query.substr(0, sep);
      if (!field.empty()) {
        const auto eq = field.find('=');
        // Keeps the name and its "="; a field without "=" is masked whole, since it may itself be
        // the secret.
        out.append(field.substr(0, eq == npos ? 0 : eq + 1));
        out += "***";
      }
      if (sep == npos) break;
      out += query[sep];
      query.remove_prefix(sep + 1);
    }
    rest = hash == npos ? std::string_view() : rest.substr(hash);
  }
  if (rest.size() > 1)
    out += "#***";
  else
    out.append(rest);
  return out;
}

// Does not check the level; the callers do that, while Fatal and Panic skip the check on
// purpose-built paths that must end the process.
void write(Level l, const SourceLoc& loc, std::string_view message) {
  std::string line = layoutLine(l, timestampNow(), callerText(loc), message);
  if (gHasSink.load(std::memory_order_acquire)) {
    std::lock_guard lock(gSinkMutex);
    // Checked again under the lock, since setSink may have cleared it meanwhile. The sink runs
    // with the mutex held, so it must not log or call setSink itself.
    if (gSink) {
      gSink(line);
      return;
    }
  }
  // The lines that end the process say why: they are kept, and exitNow waits for them.
  if (static_cast<int>(l) <= static_cast<int>(Level::fatal)) {
    errStream().writer().pushKept(std::move(line));
  } else {
    errStream().writer().push(std::move(line));
  }
}

void exitNow(int code) noexcept {
  // _Exit runs no atexit handlers, so the flush has to be called here.
  flushAll();
  std::_Exit(code);
}

void FailureLogger::operator()(std::exception_ptr e) const {
  // A null pointer means the coroutine ended normally, and rethrowing null is undefined.
  if (!e || !enabled(Level::error)) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    write(Level::error, loc, fmt::format("{} failed: {}", what, escapeControls(ex.what())));
  } catch (...) {
    write(Level::error, loc, fmt::format("{} failed", what));
  }
}

}  // namespace lp::log
