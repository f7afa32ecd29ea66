// UTF-8 decoding and the code points that must never reach a console as themselves. Shared by the
// log's argument escaping and the request log's quoted paths, so both streams hide the same set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lp::g {

struct Utf8Char {
  std::size_t len = 0;  // 0: the front byte starts no valid sequence
  char32_t cp = 0;
};

// The valid UTF-8 sequence at the front of s (shortest form, no surrogates, at most U+10FFFF).
inline Utf8Char utf8Front(std::string_view s) {
  if (s.empty()) return {};
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, c};
  std::size_t len = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, cp = c & 0x07u;
  } else {
    return {};
  }
  if (s.size() < len) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {len, cp};
}

// Code points above ASCII that a terminal or a reader would not show as text: the C1 controls
// (U+009B is a CSI to some terminals, U+0085 a line end), the line and paragraph separators, and
// the bidirectional controls, with which a name could reorder what a person reads on the line.
inline bool consoleHides(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends "\u" and the code point as four lower-case hex digits (every hidden one fits).
template <class Out>
void appendU4(Out& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[] = {
      '\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(esc, sizeof esc);
}

// Appends "\x" and the byte as two lower-case hex digits.
template <class Out>
void appendX2(Out& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
  out.append(esc, sizeof esc);
}

}  // namespace lp::g
