// Host identity rules and the timing line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/interfaces.h"

namespace lp::g {

enum class Errc {
  no_client_ip = 1,  // "Can not find the client ip address!"
  no_mac_addr,       // "Can not find the mac address!"
};

const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace lp::g

namespace std {
template <>
struct is_error_code_enum<lp::g::Errc> : true_type {};
}  // namespace std

namespace lp::g {

struct TextResult {
  std::string text;
  std::error_code ec;
};

// The host's LAN address: the first listed address that has a network mask, is not a loopback
// address and has an IPv4 form, in dotted-decimal form. The adapter's state is not considered.
TextResult GetClientIp();
TextResult GetClientIp(const std::vector<net::Interface>& interfaces);

// The first non-empty hardware address, as lower-case hex bytes separated by ":".
TextResult GetMacAddr();
TextResult GetMacAddr(const std::vector<net::Interface>& interfaces);

// Compact duration text: "0s", "12.5ms", "1.5s", "2m0.25s", "1h2m3.5s".
std::string DurationText(std::chrono::nanoseconds d);

// Writes the debug line "[name] took <duration>" for a step that started at `start`.
void TimeTrack(std::chrono::steady_clock::time_point start, std::string_view name);

}  // namespace lp::g
