/*
 * Turns the command line into a ParseResult and builds the two pieces of the usage text.
 * ParseFlags walks the words from left to right, splits each into a name and an optional value,
 * and hands the value to parseBool or parseInt. Those report failure through their return value,
 * and ParseFlags words the error, showing the rejected value through quoted. The first error ends
 * the walk, and flags set before it stay in the result.
 */
#include "cmds/windows/flags.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace lp::cmds {

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters; with it, UTF-8 text passes unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Only these exact spellings count, so "tRUE" and an empty value (-v=) both give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

enum class IntError { none, syntax, range };

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  // The class of the last character: '^' none yet, '0' a digit or base prefix, '_' an underscore,
  // '!' anything else. So "0x_1F" and "1_000" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Integer text with an optional sign and base prefix (0x, 0o, 0b, or a leading 0 for octal).
IntError parseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // This must see the text before the prefix is cut off, because the digit loop below skips
  // underscores unchecked.
  if (s.empty() || !underscoresOk(s)) return IntError::syntax;
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // The leading zero stays as a harmless digit: "010" gives 8, and "08" is a syntax error.
      base = 8;
    }
  }
  std::uint64_t v = 0;
  bool overflow = false;
  bool anyDigit = false;
  for (const char c : s) {
    if (c == '_') continue;
    unsigned d = 0;
    const char l = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return IntError::syntax;
    }
    if (d >= base) return IntError::syntax;
    anyDigit = true;
    // Tests whether v * base + d would pass 64 bits before computing it. The loop goes on after an
    // overflow, so a bad character later in the text still reports syntax rather than range.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      v = v * base + d;
    }
  }
  // A bare prefix such as "0x" gets this far with no digits left.
  if (!anyDigit) return IntError::syntax;
  // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 is out
  // of range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return IntError::range;
  // Negating while unsigned wraps instead of overflowing, so a magnitude of 2^63 becomes the
  // smallest int64.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return IntError::none;
}

}  // namespace

ParseResult ParseFlags(std::span<const std::string> args) {
  ParseResult r;
  auto failWith = [&](std::string msg) {
    r.failed = true;
    r.error = std::move(msg);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failWith("bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    // Splits at the first '='. "-p=" carries an empty value, which differs from none: it fails as
    // a syntax error and doesn't take the next word.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "v") {
      // A boolean never takes the next word: "-v false" turns verbose on, then parsing stops at
      // "false".
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed)
          return failWith(
              fmt::format("invalid boolean value {} for -{}: parse error", quoted(*value), name));
        b = *parsed;
      }
      (name == "h" ? r.flags.help : r.flags.verbose) = b;
    } else if (name == "p") {
      std::string text;
      if (value) {
        text = *value;
      } else if (i + 1 < args.size()) {
        // Takes the next word even if it looks like a flag: "-p -h" fails on the value "-h".
        text = args[++i];
      } else {
        return failWith("flag needs an argument: -p");
      }
      std::int64_t port = 0;
      switch (parseInt(text, port)) {
        case IntError::none:
          r.flags.port = port;
          break;
        case IntError::syntax:
          return failWith(fmt::format("invalid value {} for flag -p: parse error", quoted(text)));
        case IntError::range:
          return failWith(
              fmt::format("invalid value {} for flag -p: value out of range", quoted(text)));
      }
    } else if (name == "help") {
      r.failed = true;  // only -h is defined: the usage text, and no error line
      return r;
    } else {
      return failWith(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return r;
}

std::string UsageStderr(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -h\tShow help\n"
      "  -p int\n"
      "    \tlistening port (default 1099)\n"
      "  -v\tVerbose mode\n",
      program);
}

std::string UsageStdout() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  const std::string compiler =
      fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  const std::string compiler =
      fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  const std::string compiler = "unknown";
#endif
  return fmt::format("\n==> Compiler Version: {}, git commit version: {}, built time: {}.\n\n",
                     compiler, GitCommit, BuiltTime);
}

}  // namespace lp::cmds
