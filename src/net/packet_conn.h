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

// Seals and opens single datagrams in place, for relays that keep their datagrams in buffers of
// their own (shared by many sockets) instead of behind a packet connection. A codec holds only the
// cipher contexts it re-keys for every datagram, so one codec serves every socket of a thread;
// it is not thread-safe.
class PacketCodec {
 public:
  virtual ~PacketCodec() = default;

  // Bytes the wire form adds before the payload (the salt or IV) and after it (the tag).
  virtual std::size_t prefix() const noexcept = 0;
  virtual std::size_t suffix() const noexcept = 0;

  // wire holds prefix() bytes of room, the payload, then suffix() bytes of room: fills the
  // prefix (a fresh salt or IV), encrypts the payload where it lies and writes the tag.
  virtual std::error_code seal(std::span<std::byte> wire) = 0;
  // Opens a received datagram where it lies: on success the payload is
  // wire.subspan(prefix(), wire.size() - prefix() - suffix()). Errors: "short packet" when wire
  // cannot hold the prefix and the suffix, the method's authentication error.
  virtual std::error_code open(std::span<std::byte> wire) = 0;
};

}  // namespace lp::net
