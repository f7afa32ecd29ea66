/*
 * Writes an IPv6 address in two passes: the first finds the zero run to shorten, the second prints
 * the groups around it.
 */
#include "net/ip_text.h"

#include <array>

namespace lp::net {

std::string ipv6Text(std::span<const std::byte, 16> ip) {
  std::array<unsigned, 8> group{};
  for (std::size_t i = 0; i < 8; ++i) {
    group[i] = std::to_integer<unsigned>(ip[2 * i]) << 8 | std::to_integer<unsigned>(ip[2 * i + 1]);
  }
  // Position 8 is never reached when printing, so without a long enough run no "::" appears.
  std::size_t bestAt = 8, bestLen = 1;  // a single zero group is never shortened
  for (std::size_t i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && group[j] == 0) ++j;
    // Strictly greater, so the first of two equally long runs wins.
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", which already separates the groups.
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (group[i] >> shift) & 0xfu;
      // The last digit is always printed, so a zero group reads "0" and 0x0db8 reads "db8".
      if (lead && nibble == 0 && shift != 0) continue;
      lead = false;
      out += kHex[nibble];
    }
  }
  return out;
}

}  // namespace lp::net
