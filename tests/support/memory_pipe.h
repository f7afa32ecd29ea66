// In-memory connections for tests, on one io_context thread.
//
// makePipe: a connected pair of stream connections. Bytes written on one end become readable on
// the other, at most maxRead bytes per read. close() of an end is end of stream for the other once
// it has read what was written; writes towards a closed end fail with broken_pipe; operations on
// the closed end itself fail with Errc::closed. cut() ends the end's pending and later operations
// with Errc::timeout. Writes never block (the buffer grows). shutdownSend() of an end is end of
// stream for the other once it has read what was written, and its own later writes fail with
// broken_pipe; the other direction goes on. abort() closes the end and the other end's reads fail
// with connection_reset at once, whatever was still unread.
//
// MemoryPacketConn: a packet connection whose datagrams are pushed in by the test (or by a linked
// peer's writes) and whose sent datagrams are recorded. A datagram longer than the read buffer is
// cut to fit, as a UDP socket does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "net/packet_conn.h"
#include "net/stream_conn.h"

namespace lp::test {

// Bytes from hex text; blanks are skipped.
std::vector<std::byte> fromHex(std::string_view hex);
std::string toHex(std::span<const std::byte> b);

struct PipeOptions {
  std::size_t maxRead = SIZE_MAX;
  std::string aAddr = "127.0.0.1:1080";
  std::string bAddr = "127.0.0.1:50000";
};

struct PipeShared;

class PipeConn final : public net::StreamConn {
 public:
  PipeConn(std::shared_ptr<PipeShared> shared, int side);
  ~PipeConn() override;

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override;
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override;
  void cut() noexcept override;
  void close() noexcept override;
  net::awaitable<std::error_code> shutdownSend() override;
  void abort() noexcept override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  std::size_t readCalls() const { return readCalls_; }
  std::size_t writeCalls() const { return writeCalls_; }

 private:
  std::shared_ptr<PipeShared> s_;
  int side_;
  bool cut_ = false;
  std::size_t readCalls_ = 0;
  std::size_t writeCalls_ = 0;
};

struct PipePair {
  std::unique_ptr<PipeConn> a;
  std::unique_ptr<PipeConn> b;
};

PipePair makePipe(const asio::any_io_executor& ex, PipeOptions opt = {});

class MemoryPacketConn final : public net::PacketConn {
 public:
  struct Datagram {
    std::vector<std::byte> bytes;
    net::UdpEndpoint addr;  // destination of a sent datagram, source of a received one
  };

  MemoryPacketConn(const asio::any_io_executor& ex, net::UdpEndpoint local);
  ~MemoryPacketConn() override;

  net::awaitable<net::PacketResult> readFrom(std::span<std::byte> buf) override;
  net::awaitable<net::IoResult> writeTo(std::span<const std::byte> b,
                                        const net::UdpEndpoint& to) override;
  void cut() noexcept override;
  void close() noexcept override;
  net::UdpEndpoint localAddr() const override { return local_; }

  // Queues a datagram for readFrom.
  void push(std::vector<std::byte> bytes, const net::UdpEndpoint& from);
  // Writes of this connection are also delivered to peer (which must outlive it).
  void linkTo(MemoryPacketConn* peer) { peer_ = peer; }
  const std::vector<Datagram>& sent() const { return sent_; }

 private:
  net::UdpEndpoint local_;
  std::deque<Datagram> inbound_;
  std::vector<Datagram> sent_;
  asio::steady_timer wake_;
  MemoryPacketConn* peer_ = nullptr;
  bool cut_ = false;
  bool closed_ = false;
};

}  // namespace lp::test
