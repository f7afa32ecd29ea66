// The relay: the two copies of one connection, client to server and server to client, run side
// by side until both have ended; the end of one direction becomes a shutdown towards the other
// end, and a connection left half open is cut once nothing has moved for the idle bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

#include <asio/steady_timer.hpp>

#include "net/stream_conn.h"

namespace lp::ss {

// The time the half-open watch reads, and how it waits for a moment of it: the steady clock and a
// timer in the product, a clock of their own in tests, so that they need not wait for real.
class IdleClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~IdleClock() = default;
  virtual Clock::time_point now() const noexcept = 0;
  // Waits on t until at, or until t is cancelled (as the relay does when both directions end).
  virtual net::awaitable<void> waitUntil(asio::steady_timer& t, Clock::time_point at) = 0;
};

// The steady clock; any thread may use it.
IdleClock& steadyIdleClock() noexcept;

// A relayed connection with one direction ended is cut once no byte has moved either way for this
// long, so a far side that never ends cannot hold it for ever.
inline constexpr std::chrono::seconds kHalfOpenIdle{60};

struct RelayResult {
  std::int64_t rightToLeft = 0;  // client to server
  std::int64_t leftToRight = 0;  // server to client
  std::error_code ec;            // none when both directions ended cleanly
  // The server-to-client direction ended first, and not by a cut: the server (or the stream from
  // it) ended the connection, not the client.
  bool serverEndedFirst = false;
};

// Copies both ways; left is the wrapped server connection, right the client. A direction that
// ends cleanly becomes a shutdown of the sending side towards the other end, and the other
// direction goes on until it ends too; once one direction has ended, both connections are cut
// when no byte has moved either way for halfOpenIdle, as clock tells it. A direction that fails
// cuts both at once. The error is the client-to-server copy's, else the server-to-client copy's; a
// cut shows as net::Errc::timeout. Closes nothing.
net::awaitable<RelayResult> relay(net::StreamConn& left, net::StreamConn& right,
                                  std::chrono::steady_clock::duration halfOpenIdle = kHalfOpenIdle,
                                  IdleClock& clock = steadyIdleClock());

}  // namespace lp::ss
