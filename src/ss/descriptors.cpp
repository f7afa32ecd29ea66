/*
 * Splits the process's open-file limit into a reserve, a UDP share and the budget that SOCKS
 * clients draw on.
 */
#include "ss/descriptors.h"

#include <algorithm>

#include "net/platform.h"

namespace lp::ss {

std::size_t udpDescriptorShare(std::size_t openFileLimit) noexcept {
  if (openFileLimit == 0) return kUdpShareCeiling;
  return std::clamp<std::size_t>(openFileLimit / 4, 1, kUdpShareCeiling);
}

std::size_t socksDescriptorBudget(std::size_t openFileLimit) noexcept {
  if (openFileLimit == 0) return kUnbounded;
  // A limit of 1024 keeps back 96 and 256 for UDP, leaving 672; a limit of 100 keeps 50 and 25,
  // leaving 25.
  const std::size_t reserve = std::min(kReservedDescriptors, openFileLimit / 2);
  return openFileLimit - reserve - udpDescriptorShare(openFileLimit);
}

DescriptorBudget& processDescriptors() {
  // Never destroyed: connections that outlive main's return may still give theirs back.
  static auto* budget = new DescriptorBudget(socksDescriptorBudget(net::openFileLimit()));
  return *budget;
}

}  // namespace lp::ss
