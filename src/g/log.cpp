#include "g/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "g/utf8.h"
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
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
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
  if (rest.front() == '?') {
    const auto hash = rest.find('#');
    std::string_view query = rest.substr(1, hash == npos ? npos : hash - 1);
    out += '?';
    while (!query.empty()) {
      const auto sep = query.find_first_of("&;");
      const std::string_view field = query.substr(0, sep);
      if (!field.empty()) {
        const auto eq = field.find('=');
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
