#pragma once

#include <string>

namespace lp::statistics {

// The host's name as the operating system reports it; empty if it cannot be read.
std::string hostName();

// hostName() taken once at start (statistics.cpp).
extern const std::string Hostname;

}  // namespace lp::statistics
