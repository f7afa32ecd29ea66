// The ground floor: everything that differs between Windows and POSIX systems sits behind this
// header (and net/interfaces.h, net/shared_mutex.h), implemented once in platform_posix.cpp and
// once in platform_win.cpp. No other file of the tree asks which system it runs on.
//
// What differs on Windows, and why:
// - Text: the system speaks UTF-16 and the ANSI code page (GBK on a Chinese system); file names,
//   the command line, error texts and the host name pass through the wide calls and are UTF-8
//   here.
// - Sockets: a SOCKET is not a file descriptor; Windows lets any socket with SO_REUSEADDR take a
//   port in use (SO_EXCLUSIVEADDRUSE instead); an earlier send's ICMP error shows on the next
//   receive of a UDP socket; datagrams go one system call each (no recvmmsg/sendmmsg).
// - The client-reset watch of the relay (watchForSocketError in net/socket_conn.h) has no
//   Windows form: Asio's completion-port reactor cannot wait on a socket's error alone, so a
//   reset is learnt at the next read or write.
// - The console needs UTF-8 output and escape sequences switched on; console events (Ctrl+C,
//   Ctrl+Break, closing the window) stand for the termination signals.
// - No open-file limit to raise; the allocator returns free pages itself.
// - std::shared_mutex of the toolchain loses exclusion under contention (net/shared_mutex.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>

namespace lp::net {

// A socket's native handle: a SOCKET on Windows, a file descriptor elsewhere.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// One datagram of a batched receive or send: where its bytes are and the address it came from or
// goes to. For a receive, size is the room on the way in and the datagram's length on the way out.
struct Datagram {
  std::byte* data = nullptr;
  std::size_t size = 0;
  asio::ip::udp::endpoint addr;
};

// The most datagrams one batched call takes (more are left for the next call).
inline constexpr std::size_t kMaxDatagramBatch = 64;

// Receives the datagrams already waiting on a non-blocking UDP socket, up to batch.size(), in as
// few system calls as the platform allows (one recvmmsg on Linux, one recvfrom each elsewhere).
// Returns how many arrived; ec is set only when none did: would_block when none was waiting, else
// the socket's error. A datagram longer than its room is cut to the room. An earlier send's ICMP
// error, which Windows reports as a receive error on any socket and POSIX systems on a connected
// one, is skipped.
std::size_t receiveDatagrams(SocketHandle s, std::span<Datagram> batch,
                             std::error_code& ec) noexcept;

// Sends the datagrams in order on a non-blocking UDP socket (one sendmmsg on Linux) and returns
// how many went out; when that is fewer than all, ec says why the next did not (would_block when
// the socket's buffer is full). Error codes are Asio's, so they compare with asio::error values.
// A datagram whose address has port 0 goes to the socket's connected peer, with no address
// passed (Windows may refuse one on a connected socket). The ICMP error that an earlier datagram
// drew, which a connected socket reports on its next call, fails no datagram of the batch.
std::size_t sendDatagrams(SocketHandle s, std::span<const Datagram> batch,
                          std::error_code& ec) noexcept;

// Asks for a receive buffer of `bytes` on a socket and returns the size granted, in the request's
// terms (Linux caps a request at net.core.rmem_max and reports twice what it grants, for its own
// bookkeeping; the figure returned is what was granted). 0 when the size cannot be read back.
std::size_t setReceiveBuffer(SocketHandle s, std::size_t bytes) noexcept;

// Turns on TCP keep-alive with the given probe period on a socket handle.
void setKeepAlive(SocketHandle handle, int periodSeconds) noexcept;

// What waits unread on a connected TCP socket, looked at without waiting and without taking it.
enum class Unread { nothing, bytes, endOrError };
Unread peekUnread(SocketHandle handle) noexcept;

// Whether a socket accepted on a listener starts with the listener's TCP_NODELAY and keep-alive
// settings (Linux copies them), so they can be set once on the listener instead of on every
// connection.
bool acceptedSocketsInheritTuning() noexcept;

// Call between open and bind of a socket that serves at a fixed port: no other socket may share
// the port while this one holds it. On Windows any socket that sets SO_REUSEADDR could take a
// port in use, so this turns SO_REUSEADDR off and SO_EXCLUSIVEADDRUSE on. POSIX systems keep a
// listening port (and a UDP port bound without SO_REUSEADDR) to its owner: nothing is done.
std::error_code setExclusiveAddress(SocketHandle handle) noexcept;

// The error that the last failed socket call of this thread left (Windows keeps it apart from
// errno), and its reset before a call whose failure is to be explained.
std::error_code lastSocketError() noexcept;
void clearSocketError() noexcept;

// Opens a file by its UTF-8 name whatever the system's code page (Windows takes such names only
// through its wide calls), with fopen's mode; the file is not inherited by child processes. On
// failure it returns nullptr and sets ec to the C runtime's error (std::generic_category).
std::FILE* openFile(const std::string& path, const char* mode, std::error_code& ec);

// Whether c separates the parts of a path ('/' everywhere, '\\' too on Windows).
bool isPathSeparator(char c) noexcept;

// Makes one directory by its UTF-8 name (its parent must exist); an existing one is an error
// (std::errc::file_exists), as for mkdir.
std::error_code makeDirectory(const std::string& path);

// The size of an open file, or -1 when it cannot be read.
std::int64_t fileSize(std::FILE* f) noexcept;

// Cuts an open file back to size bytes; false when the system refuses.
bool truncateFile(std::FILE* f, std::int64_t size) noexcept;

// The host's name as the system reports it (UTF-8); empty when it cannot be read.
std::string hostName();

// The command line as UTF-8 texts, the program's name first (Windows hands main its arguments in
// the ANSI code page).
std::vector<std::string> commandLineArgs(int argc, char** argv);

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
