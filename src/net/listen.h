// Opening listeners and accepting on them, the same way for every port the process serves (the
// SOCKS port's TCP and UDP halves, the control port).
#pragma once

#include <chrono>
#include <functional>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "net/stream_conn.h"

namespace lp::net {

// The pause after an accept that failed for want of a resource (descriptors, buffers, memory)
// before the next: the connections waiting in the backlog would make the loop spin, and the
// resource comes back only as connections end.
inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Opens a on ep and listens: the address may be taken again while connections of a listener
// before linger in TIME_WAIT, but not shared with another listener; an IPv6 wildcard takes IPv4
// too. On failure a is closed again.
std::error_code openListener(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& ep);
// The same for a UDP socket that takes datagrams on ep (no address reuse: a second socket on the
// port would take datagrams meant for this one).
std::error_code openListener(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& ep);

// A failed accept that more free descriptors, buffers or memory would have let through.
bool outOfResources(const std::error_code& ec) noexcept;

// What an accept loop does with each outcome. done is asked before every accept and after every
// failure; failed sees each failure first (to log it) and says whether to go on; accepted takes
// each new connection with its peer's endpoint.
struct AcceptHandlers {
  std::function<bool()> done;
  std::function<bool(const std::error_code&)> failed;
  std::function<void(asio::ip::tcp::socket, asio::ip::tcp::endpoint)> accepted;
};

// Accepts on a until done() or failed() ends it. After a failure for want of a resource it waits
// kAcceptBackoff before the next accept; other failures (a client that left during the accept)
// go straight on.
awaitable<void> acceptLoop(asio::ip::tcp::acceptor& a, AcceptHandlers handlers);

}  // namespace lp::net
