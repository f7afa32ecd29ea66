// The packet connection: a datagram socket (a UDP socket, a cipher wrapper around one, or an
// in-memory double in tests). Same rules as the stream connection: coroutines, errors as values,
// cut() ends pending and later operations with Errc::timeout, close() is idempotent.
// One reader and one writer may run at the same time.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "net/stream_conn.h"

namespace lp::net {

using UdpEndpoint = asio::ip::udp::endpoint;

struct PacketResult {
  std::error_code ec;
  std::size_t n = 0;  // bytes of the datagram placed in the buffer (raw length on a decode error)
  UdpEndpoint from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Receives one datagram into buf.
  virtual awaitable<PacketResult> readFrom(std::span<std::byte> buf) = 0;
  // Sends b as one datagram to `to`; n is the payload length accepted (not the wire length).
  virtual awaitable<IoResult> writeTo(std::span<const std::byte> b, const UdpEndpoint& to) = 0;

  virtual void cut() noexcept = 0;
  virtual void close() noexcept = 0;
  virtual UdpEndpoint localAddr() const = 0;
};

}  // namespace lp::net
