#include <cctype>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/config.h"
#include "config/read_file.h"
#include "g/log.h"

namespace lp::config {
namespace {

// Matches the host itself or any subdomain of it.
constexpr std::string_view kSubdomainHead = R"((.*\.)?)";

std::string replaceAll(std::string_view s, std::string_view from) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0;;) {
    const std::size_t at = s.find(from, i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, at - i));
    i = at + from.size();
  }
}

// Length of the well-formed UTF-8 character at the front of s, or 0 if it is not one.
std::size_t utf8Len(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const bool second = c == 0xe0 ? cont(1, 0xa0) : c == 0xed ? cont(1, 0x80, 0x9f) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const bool second = c == 0xf0 ? cont(1, 0x90) : c == 0xf4 ? cont(1, 0x80, 0x8f) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// "^" in a rule: one separator character (anything but a letter, a digit or one of _ - . %) or
// the end of the name.
constexpr std::string_view kSeparator = "(?:[^0-9A-Za-z_.%-]|$)";

// Appends the expression for the rule body: ".", "*" and "^" get their rule meaning, "/" or "|"
// ends the body (a path or an end anchor follows), and anything else stands for itself: an
// ASCII character that means something to the engine is escaped. The walk is by character: a
// byte that starts no valid UTF-8 character becomes U+FFFD, so the expression is always valid
// UTF-8.
void walk(std::string_view text, std::string& pattern) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8Len(text.substr(i));
    if (len == 0) {
      pattern += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    const char c = text[i];
    i += len;
    if (len > 1) {
      pattern.append(text.substr(i - len, len));
      continue;
    }
    switch (c) {
      case '/':
      case '|':
        return;
      case '.':
        pattern += "\\.";
        break;
      case '*':
        pattern += ".*";
        break;
      case '^':
        pattern += kSeparator;
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '_') {
          pattern += c;
        } else if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(pattern), "\\x{:02x}", u);
        } else {
          pattern += '\\';  // RE2 takes any escaped ASCII punctuation as itself
          pattern += c;
        }
      }
    }
  }
}

}  // namespace

AbpRuleError NewAbpRuleError(std::int32_t type, std::string msg) {
  return AbpRuleError{type, std::move(msg)};
}

AbpRule parseAbpRule(std::string_view row) {
  AbpRule out;
  // A file with CR LF line ends leaves the CR on each row; it is no part of the rule.
  if (row.ends_with('\r')) row.remove_suffix(1);
  if (row.empty() || row.front() == '[' || row.front() == '!' || row.front() == '/') {
    out.e = NewAbpRuleError(AbpRuleError::kIgnored, "ignore row: " + std::string(row));
    return out;
  }
  // No rule that names a host comes near this; a longer row only costs compile time.
  if (row.size() > kMaxAbpRowLen) {
    out.e = NewAbpRuleError(
        AbpRuleError::kTooLong,
        fmt::format("rule too long: {} bytes (at most {})", row.size(), kMaxAbpRowLen));
    return out;
  }
  std::string text = replaceAll(replaceAll(row, "http://"), "https://");
  const bool exception = text.starts_with("@@");
  text = replaceAll(text, "@@");
  out.block = !exception;

  std::string pattern;
  if (text.starts_with('.')) {
    pattern = kSubdomainHead;
    text.erase(0, 1);
  } else if (text.starts_with("||")) {
    pattern = kSubdomainHead;
    text.erase(0, 2);
  } else if (text.starts_with('|')) {
    text = replaceAll(text, "|");
  } else if (text.find('.') == std::string::npos) {
    out.e = NewAbpRuleError(AbpRuleError::kUnknownRule, fmt::format("unknown rule: '{}'", text));
    return out;
  }
  walk(text, pattern);
  pattern += '$';

  const bool verbose = Get()->Mitm.PassThrough.Verbose;
  if (verbose) {
    log::Debug("==> ABP rule convert: blocked: {},'{}' -> '{}'", out.block, text, pattern);
  }
  int& count = (exception ? mWritePatterns : mBlackPatterns)[pattern];
  // Only a verbose load pays for the duplicate test; otherwise a repeated rule is listed again.
  if (count > 0 && verbose) {
    out.e = NewAbpRuleError(
        AbpRuleError::kHandled,
        fmt::format("{}: regexp '{}' already handled", exception ? "write" : "black", pattern));
    return out;
  }
  ++count;

  // The engine's own error printing goes straight to standard error, past the console log.
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(pattern, options);
  if (!re->ok()) {
    out.compileError = "error parsing regexp: " + re->error();
    return out;
  }
  out.re = std::move(re);
  return out;
}

DecodeError loadPassThrough(const std::string& file) {
  std::string content;
  if (auto err = readFile(file, content)) return err;
  const std::string_view all = content;
  for (std::size_t start = 0;;) {
    const std::size_t end = all.find('\n', start);
    const AbpRule r =
        parseAbpRule(all.substr(start, end == std::string_view::npos ? end : end - start));
    if (r.e) {
      if (r.e->Type != AbpRuleError::kIgnored) log::Warn("==> ABP {}", r.e->Msg);
    } else if (!r.re) {
      log::Warn("==> ABP {}", r.compileError);
    } else {
      (r.block ? reBlacks : reWrites).push_back(r.re);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace lp::config
