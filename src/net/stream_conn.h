// The stream connection: a connected byte stream (a TCP socket, a cipher wrapper around one, or an
// in-memory pipe in tests). Every operation is a coroutine on the connection's executor.
//
// Contract:
// - One reader and one writer may run at the same time; two concurrent reads (or writes) may not.
// - End of stream is Errc::eof with n == 0; errors are values, nothing throws by design.
// - cut() is the deadline at the present instant: every pending and every later read or write
//   fails at once with Errc::timeout. That is how the end of one relay direction ends the other.
// - shutdownSend() ends the sending side only: the peer reads everything written before, then
//   Errc::eof, while this side can still read what the peer sends. That is how a clean end of one
//   relay direction reaches the far side without ending the other direction.
// - close() releases the connection; it is idempotent. Destruction closes too. abort() releases
//   it with a reset, so the peer sees an error rather than a clean end: a stream that was cut
//   short is never taken for a whole one.
// - A span handed to an operation must stay valid until that operation's co_await returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "net/errors.h"

namespace lp::net {

template <class T>
using awaitable = asio::awaitable<T>;

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

// Result of a bulk copy: bytes moved, and the error that ended it (none at the source's end).
struct CopyResult {
  std::error_code ec;
  std::int64_t n = 0;
};

class StreamConn {
 public:
  virtual ~StreamConn() = default;

  // Reads at least one byte into out (unless out is empty), or fails.
  virtual awaitable<IoResult> readSome(std::span<std::byte> out) = 0;
  // Writes all of in; n is what was written before a failure.
  virtual awaitable<IoResult> writeAll(std::span<const std::byte> in) = 0;

  // Scatter and gather forms of the two (one system call on a socket): readSomeInto fills the
  // pieces in order, at least one byte unless all are empty; writeAllOf writes the pieces in
  // order, n counting across them. The defaults go through readSome and writeAll piece by piece.
  virtual awaitable<IoResult> readSomeInto(std::span<const std::span<std::byte>> pieces);
  virtual awaitable<IoResult> writeAllOf(std::span<const std::span<const std::byte>> pieces);

  virtual void cut() noexcept = 0;
  virtual void close() noexcept = 0;

  // Ends the sending side after everything written so far; call it once, with no write pending.
  // A wrapper whose sending side has not started yet (no salt or IV sent) starts it first, so the
  // peer sees a clean, empty stream rather than a broken one. Later writes fail. The default, for
  // connections that cannot half-close, fails with operation_not_supported.
  virtual awaitable<std::error_code> shutdownSend();
  // Closes with a reset (a TCP RST); idempotent with close(). The default is close().
  virtual void abort() noexcept { close(); }

  // Host-and-port text of either end ("127.0.0.1:1080", "[::1]:443"); empty when unknown.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  // Bulk write side: reads src until it ends and sends everything read through this connection.
  // End of src is success. The default copies through a buffer of its own.
  virtual awaitable<CopyResult> readFrom(StreamConn& src);
  // Bulk read side: delivers everything this connection receives to dst until this stream ends.
  virtual awaitable<CopyResult> writeTo(StreamConn& dst);
};

// Reads exactly out.size() bytes: Errc::eof when the stream ends before the first byte,
// Errc::unexpected_eof when it ends after some; n is what arrived.
awaitable<IoResult> readFull(StreamConn& c, std::span<std::byte> out);

// Copies the front of from into the pieces in order, as far as they reach; returns the count.
std::size_t scatterCopy(std::span<const std::span<std::byte>> pieces,
                        std::span<const std::byte> from) noexcept;

// Plain copy loop from src to dst through the given buffer (used by the defaults above).
awaitable<CopyResult> copyBuffered(StreamConn& dst, StreamConn& src, std::span<std::byte> buf);

}  // namespace lp::net
