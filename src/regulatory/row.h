// One relayed connection as a regulatory record: its file line (Marshal) and a readable form
// for the console (String).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lp::regulatory {

// An IP address as its bytes: 4 (IPv4), 16 (IPv6, or IPv4 in its IPv4-mapped form), or none.
using IP = std::vector<std::uint8_t>;

// The IPv4 form: the 4 bytes of an IPv4 address, or the last 4 of an IPv4-mapped one.
std::optional<std::array<std::uint8_t, 4>> To4(const IP& ip);
// Dotted decimal for IPv4 (mapped or not), RFC 5952 for IPv6, "none" for no address; bytes of
// any other length as "?" and their hex digits.
std::string IPString(const IP& ip);

// Thread: Marshal and String read only the row and the default addresses, which do not change
// after start.
struct Row {
  std::uint64_t Uid = 0;
  IP SrcIp;
  int SrcPort = 0;
  IP InIp;
  int InPort = 0;
  IP OutIp;
  int OutPort = 0;
  IP DstIp;
  int DstPort = 0;

  // ZU<uid, 18 digits at least>|src|port|in|port|out|port|dst|port|<access time in ms>, each
  // address as its IPv4 number (0 when it has none). An in address without an IPv4 form or of
  // 0.0.0.0 is replaced by DefaultInIP, an out address without an IPv4 form by DefaultOutIp.
  std::string Marshal() const;
  std::string Marshal(std::chrono::system_clock::time_point accessTime) const;

  // uid: <…>, src: <ip:port>, in: <ip:port>, out: <ip:port> dst: <ip:port>, addresses as stored.
  std::string String() const;
};

}  // namespace lp::regulatory
