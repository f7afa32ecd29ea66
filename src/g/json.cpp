/*
 * Quotes text as JSON strings in two forms through one loop, appendQuoted, which copies or escapes
 * one character at a time. The peer form serves AppendJsonString and JsonString; the console form
 * serves ConsoleJsonString and escapes more. Calls share no state, and output goes after whatever
 * the caller's string already holds.
 */
#include "g/json.h"

#include "g/utf8.h"

namespace lp::g {
namespace {

// Console text may hold \x escapes, which JSON does not define, so it is for reading and not for a
// parser.
enum class Mode { peer, console };

void appendQuoted(std::string& out, std::string_view s, Mode mode) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&' ||
              (b == 0x7F && mode == Mode::console)) {
            appendU4(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const Utf8Char u = utf8Front(s.substr(i));
    if (u.len == 0) {
      // Peers get the replacement character; a person reading the console gets the byte.
      if (mode == Mode::console) {
        appendX2(out, b);
      } else {
        out += "\\ufffd";
      }
      // Moves one byte past bad input, so a valid character right behind it is still found.
      ++i;
      continue;
    }
    if (u.cp == 0x2028 || u.cp == 0x2029 || (mode == Mode::console && consoleHides(u.cp))) {
      appendU4(out, u.cp);
    } else {
      out.append(s.substr(i, u.len));
    }
    i += u.len;
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { appendQuoted(out, s, Mode::peer); }

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string ConsoleJsonString(std::string_view s) {
  std::string out;
  appendQuoted(out, s, Mode::console);
  return out;
}

}  // namespace lp::g
