#pragma once

#include <string>

namespace lp::statistics {

// The host's name as the system reports it (net::hostName()), taken once at start
// (statistics.cpp); empty if it cannot be read.
extern const std::string Hostname;

}  // namespace lp::statistics
