// One ad-block rule row, as read from a pass-through rule file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rule = lp::config::parseAbpRule(std::string_view(reinterpret_cast<const char*>(data), size));
  if (rule.re && (rule.e || !rule.compileError.empty())) __builtin_trap();
  // Every character of a row is translated or escaped, so a row that is not refused compiles.
  if (!rule.e && !rule.re) __builtin_trap();
  // The tables only grow in the process; one run of many rows must not keep them all.
  lp::config::mBlackPatterns.clear();
  lp::config::mWritePatterns.clear();
  return 0;
}
