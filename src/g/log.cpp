#include "g/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "net/platform.h"

namespace lp::log {
namespace {

std::atomic<int> gLevel{static_cast<int>(Level::info)};
std::mutex gMutex;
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

// Length of the valid UTF-8 sequence of two or more bytes at the front of s (shortest form, no
// surrogates, at most U+10FFFF); 0 when there is none.
std::size_t multiByteSequence(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, cp = c & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// "awaitable<X> lp::ss::relay(A&, B&)" -> "relay"; lambdas report their enclosing function.
std::string_view functionName(std::string_view f) {
  if (auto lambda = f.find("::<lambda"); lambda != std::string_view::npos) f = f.substr(0, lambda);
  // Cut the parameter list: the '(' that matches the last ')'.
  if (auto close = f.rfind(')'); close != std::string_view::npos) {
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

}  // namespace

void setLevel(Level l) noexcept { gLevel.store(static_cast<int>(l), std::memory_order_relaxed); }
Level level() noexcept { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }

void setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gMutex);
  gSink = std::move(sink);
}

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
  if (chars < 44) line.append(44 - chars, ' ');
  line += " \n";
  return line;
}

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : multiByteSequence(s.substr(i));
    if (c < 0x20 || c == 0x7F || len == 0) {  // a control, or a byte that is not UTF-8 text
      const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
    } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      const char esc[] = {'\\', 'u', '0', '0', kHex[d >> 4], kHex[d & 15]};
      out.append(esc, sizeof esc);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len - 1;
    }
  }
  return out;
}

void write(Level l, const SourceLoc& loc, std::string_view message) {
  const std::string line = layoutLine(l, timestampNow(), callerText(loc), message);
  std::lock_guard lock(gMutex);
  if (gSink) {
    gSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void exitNow(int code) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace lp::log
