/*
 * Turns a connection row into text, as a pipe-separated line of numbers or a readable one. Both
 * forms rely on To4 to decide what counts as IPv4, but only Marshal substitutes the default
 * addresses.
 */
#include "regulatory/row.h"

#include <fmt/format.h>

#include <iterator>

#include "net/ip_text.h"
#include "regulatory/log.h"

namespace lp::regulatory {
namespace {

// a.b.c.d as one number with a most significant; an address without an IPv4 form (a source or
// destination that is IPv6) gives 0.
std::uint32_t ipv4Number(const IP& ip) {
  const auto v4 = To4(ip);
  if (!v4) return 0;
  return std::uint32_t{(*v4)[0]} << 24 | std::uint32_t{(*v4)[1]} << 16 |
         std::uint32_t{(*v4)[2]} << 8 | std::uint32_t{(*v4)[3]};
}

// Returns a reference to the argument or the default, not a copy, so the argument must outlive its
// use.
const IP& inOrDefault(const IP& ip) {
  const auto v4 = To4(ip);
  if (!v4 || *v4 == std::array<std::uint8_t, 4>{}) return DefaultInIP;
  return ip;
}

const IP& outOrDefault(const IP& ip) { return To4(ip) ? ip : DefaultOutIp; }

}  // namespace

std::optional<std::array<std::uint8_t, 4>> To4(const IP& ip) {
  if (ip.size() == 4) return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

std::string IPString(const IP& ip) {
  if (ip.empty()) return "none";
  // Must precede the 16-byte case, or IPv4-mapped addresses would print as IPv6.
  if (const auto v4 = To4(ip))
    return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (ip.size() == 16) {
    return net::ipv6Text(std::as_bytes(std::span<const std::uint8_t, 16>(ip.data(), 16)));
  }
  std::string out = "?";
  // Two digits per byte keep leading zeros: 0a 00 ff prints as "?0a00ff".
  for (std::uint8_t b : ip) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string Row::Marshal() const { return Marshal(std::chrono::system_clock::now()); }

std::string Row::Marshal(std::chrono::system_clock::time_point accessTime) const {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(accessTime.time_since_epoch());
  // Zero padding is a minimum width: a 20-digit Uid is written whole, not cut.
  return fmt::format("ZU{:018}|{}|{}|{}|{}|{}|{}|{}|{}|{}", Uid, ipv4Number(SrcIp), SrcPort,
                     ipv4Number(inOrDefault(InIp)), InPort, ipv4Number(outOrDefault(OutIp)),
                     OutPort, ipv4Number(DstIp), DstPort, ms.count());
}

std::string Row::String() const {
  return fmt::format("uid: <{}>, src: <{}:{}>, in: <{}:{}>, out: <{}:{}> dst: <{}:{}>", Uid,
                     IPString(SrcIp), SrcPort, IPString(InIp), InPort, IPString(OutIp), OutPort,
                     IPString(DstIp), DstPort);
}

}  // namespace lp::regulatory
