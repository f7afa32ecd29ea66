/*
 * Picks the host's IPv4 and hardware address from a list of network interfaces, and renders
 * durations as compact text. The overloads without arguments fetch the list, hand back a listing
 * error as it is, and otherwise defer to the overloads that take one. These choose by list order,
 * so the first match wins.
 */
#include "g/util.h"

#include <fmt/format.h>

#include "g/log.h"
#include "net/error_category.h"

namespace lp::g {
namespace {

constexpr const char* kMessages[] = {
    "Can not find the client ip address!",  // no_client_ip
    "Can not find the mac address!",        // no_mac_addr
};

// Writes v / 10^prec as ".ddd" with trailing zeros dropped (nothing when the fraction is 0),
// and returns v / 10^prec.
std::uint64_t fraction(std::string& out, std::uint64_t v, int prec) {
  // Digits come off the low end, so zeros are skipped until the first non-zero digit and kept
  // after it. With v = 12500000 and prec = 6, ".5" goes before the unit and 12 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

const std::error_category& errorCategory() noexcept {
  // Error codes compare categories by address, so there must be one object.
  static const net::TableCategory category("lp.g", kMessages);
  return category;
}

TextResult GetClientIp(const std::vector<net::Interface>& interfaces) {
  for (const auto& iface : interfaces) {
    for (const auto& a : iface.addrs) {
      if (!a.hasMask) continue;
      asio::ip::address_v4 v4;
      if (a.addr.is_v4()) {
        v4 = a.addr.to_v4();
      } else if (a.addr.to_v6().is_v4_mapped()) {
        v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.addr.to_v6());
      } else {
        continue;
      }
      if (v4.is_loopback()) continue;
      return {v4.to_string(), {}};
    }
  }
  return {{}, Errc::no_client_ip};
}

TextResult GetClientIp() {
  std::vector<net::Interface> interfaces;
  if (auto ec = net::listInterfaces(interfaces)) return {{}, ec};
  return GetClientIp(interfaces);
}

TextResult GetMacAddr(const std::vector<net::Interface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (iface.hardwareAddr.empty()) continue;
    std::string text;
    for (auto b : iface.hardwareAddr) {
      if (!text.empty()) text += ':';
      text += fmt::format("{:02x}", b);
    }
    return {text, {}};
  }
  return {{}, Errc::no_mac_addr};
}

TextResult GetMacAddr() {
  std::vector<net::Interface> interfaces;
  if (auto ec = net::listInterfaces(interfaces)) return {{}, ec};
  return GetMacAddr(interfaces);
}

std::string DurationText(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negated as unsigned, because the lowest signed value has no positive counterpart.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec = 0;
    std::string unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = fraction(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = fraction(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    // Larger units appear only once reached, but smaller ones then stay even at zero: 90.5 s gives
    // "1m30.5s", 3600 s gives "1h0m0s".
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

void TimeTrack(std::chrono::steady_clock::time_point start, std::string_view name) {
  log::Debug("[{}] took {}", name, DurationText(std::chrono::steady_clock::now() - start));
}

}  // namespace lp::g
