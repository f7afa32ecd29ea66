// The thin platform layer: the few things that differ between Windows and POSIX systems.
// Implementations live in platform_posix.cpp and platform_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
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

// A socket's native handle: a SOCKET on Windows, a file descriptor elsewhere.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Turns on TCP keep-alive with the given probe period on a socket handle.
void setKeepAlive(SocketHandle handle, int periodSeconds) noexcept;

// Call between open and bind of a socket that serves at a fixed port: no other socket may share
// the port while this one holds it. On Windows any socket that sets SO_REUSEADDR could take a
// port in use, so this turns SO_REUSEADDR off and SO_EXCLUSIVEADDRUSE on. POSIX systems keep a
// listening port (and a UDP port bound without SO_REUSEADDR) to its owner: nothing is done.
std::error_code setExclusiveAddress(SocketHandle handle) noexcept;

// The error that the last failed socket call of this thread left (Windows keeps it apart from
// errno), and its reset before a call whose failure is to be explained.
std::error_code lastSocketError() noexcept;
void clearSocketError() noexcept;

// Lets the console interpret colour escape sequences and UTF-8 output (no-op where it already
// does).
void enableConsoleColours() noexcept;

// From now on an interrupt or terminate signal (Ctrl+C, Ctrl+Break, closing the console) ends the
// process at once with exit code 0, with no clean-up.
void exitOnTerminationSignals() noexcept;

// Raises the soft limit of open files to the hard limit (Windows has no such limit).
void raiseOpenFileLimit() noexcept;
// The soft limit of open files (sockets included); 0 where the platform sets none.
std::size_t openFileLimit() noexcept;

// Hands the memory the allocator keeps free back to the system. glibc keeps the freed heap of a
// thread's arena resident, and untouched buffer pages that later connections use at other offsets
// then add up round after round; elsewhere the allocator returns free pages itself (no-op).
void releaseFreeMemory() noexcept;

// The local calendar time of t; safe to call from any thread.
std::tm localTime(std::time_t t) noexcept;

}  // namespace lp::net
