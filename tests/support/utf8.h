// A strict UTF-8 check for the texts the program writes (RFC 3629: shortest form only, no
// surrogates, nothing above U+10FFFF), kept apart from the program's own decoder on purpose.
#pragma once

#include <cstdint>
#include <string_view>

namespace lp::test {

inline bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    int more = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      more = 1, cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      more = 2, cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      more = 3, cp = b0 & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i <= static_cast<std::size_t>(more)) return false;
    for (int k = 1; k <= more; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

// Whether s holds a CJK ideograph (U+4E00 to U+9FFF): a Chinese text that arrived as such.
inline bool hasChinese(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (!isUtf8(s.substr(i, 3))) continue;
    const std::uint32_t cp = (static_cast<std::uint32_t>(s[i] & 0x0F) << 12) |
                             (static_cast<std::uint32_t>(s[i + 1] & 0x3F) << 6) |
                             static_cast<std::uint32_t>(s[i + 2] & 0x3F);
    if ((static_cast<std::uint8_t>(s[i]) & 0xF0) == 0xE0 && cp >= 0x4E00 && cp <= 0x9FFF)
      return true;
  }
  return false;
}

}  // namespace lp::test
