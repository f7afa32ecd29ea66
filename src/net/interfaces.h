// The machine's network interfaces and their addresses (the identity line names them).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>

namespace lp::net {

struct InterfaceAddr {
  asio::ip::address addr;
  bool hasMask = false;  // listed as an address with a network mask
};

struct Interface {
  std::string name;
  std::vector<std::uint8_t> hardwareAddr;  // empty when the interface has none (or all zeros)
  std::vector<InterfaceAddr> addrs;
};

// Network interfaces with their addresses, in the order in which the system lists them.
std::error_code listInterfaces(std::vector<Interface>& out);

}  // namespace lp::net
