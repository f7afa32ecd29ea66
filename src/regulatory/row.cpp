#include "regulatory/row.h"

#include <fmt/format.h>

#include <iterator>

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

const IP& inOrDefault(const IP& ip) {
  const auto v4 = To4(ip);
  if (!v4 || *v4 == std::array<std::uint8_t, 4>{}) return DefaultInIP;
  return ip;
}

const IP& outOrDefault(const IP& ip) { return To4(ip) ? ip : DefaultOutIp; }

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::".
std::string ipv6String(const IP& ip) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = unsigned{ip[2 * i]} << 8 | ip[2 * i + 1];
  std::size_t bestAt = 8;
  std::size_t bestLen = 1;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
  return out;
}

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
  if (const auto v4 = To4(ip))
    return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (ip.size() == 16) return ipv6String(ip);
  std::string out = "?";
  for (std::uint8_t b : ip) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string Row::Marshal() const { return Marshal(std::chrono::system_clock::now()); }

std::string Row::Marshal(std::chrono::system_clock::time_point accessTime) const {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(accessTime.time_since_epoch());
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
