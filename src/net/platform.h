// The thin platform layer: the few things that differ between Windows and POSIX systems.
// Implementations live in platform_posix.cpp and platform_win.cpp.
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

// Turns on TCP keep-alive with the given probe period on a socket handle.
void setKeepAlive(int nativeHandle, int periodSeconds) noexcept;

// Lets the console interpret colour escape sequences and UTF-8 output (no-op where it already
// does).
void enableConsoleColours() noexcept;

// From now on an interrupt or terminate signal (Ctrl+C, Ctrl+Break, closing the console) ends the
// process at once with exit code 0, with no clean-up.
void exitOnTerminationSignals() noexcept;

// Raises the soft limit of open files to the hard limit.
void raiseOpenFileLimit() noexcept;

}  // namespace lp::net
