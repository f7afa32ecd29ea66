// Plain socket adapters: a connected TCP socket as a StreamConn, a UDP socket as a PacketConn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "net/packet_conn.h"
#include "net/stream_conn.h"

namespace lp::net {

// Host-and-port text of an endpoint: "1.2.3.4:80", "[::1]:80" (an IPv4-mapped address prints
// in dotted form, without brackets).
std::string endpointText(const asio::ip::address& addr, unsigned short port);
template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
  return endpointText(ep.address(), ep.port());
}

class TcpConn final : public StreamConn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  // peer: the remote end's host-and-port text where it is known already (from the accept).
  TcpConn(asio::ip::tcp::socket socket, std::string peer);
  ~TcpConn() override;

  awaitable<IoResult> readSome(std::span<std::byte> out) override;
  awaitable<IoResult> writeAll(std::span<const std::byte> in) override;
  awaitable<IoResult> readSomeInto(std::span<const std::span<std::byte>> pieces) override;
  awaitable<IoResult> writeAllOf(std::span<const std::span<const std::byte>> pieces) override;
  void cut() noexcept override;
  void close() noexcept override;
  awaitable<std::error_code> shutdownSend() override;
  void abort() noexcept override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // A write sends what the socket takes at once and waits only for the rest. The first time a
  // write has to wait, onWait runs (once); set it before the writes it is meant for.
  void onFirstWriteWait(std::function<void()> onWait) { firstWait_ = std::move(onWait); }

 private:
  std::error_code mapError(std::error_code ec) const;
  // Sends bufs (at most kMaxPieces) as far as the socket takes them at once, then waits for the
  // rest; the count is of all that went.
  awaitable<IoResult> send(std::span<asio::const_buffer> bufs);

  asio::ip::tcp::socket socket_;
  std::string peer_;
  std::function<void()> firstWait_;
  bool cut_ = false;
};

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket);
  ~UdpConn() override;

  awaitable<PacketResult> readFrom(std::span<std::byte> buf) override;
  awaitable<IoResult> writeTo(std::span<const std::byte> b, const UdpEndpoint& to) override;
  void cut() noexcept override;
  void close() noexcept override;
  UdpEndpoint localAddr() const override;

  asio::ip::udp::socket& socket() noexcept { return socket_; }

 private:
  std::error_code mapError(std::error_code ec) const;

  asio::ip::udp::socket socket_;
  bool cut_ = false;
};

// Socket options every relay socket gets: TCP_NODELAY, and keep-alive with a 15-second period.
void tuneTcpSocket(asio::ip::tcp::socket& s);
// The same options on a listener, for the systems whose accepted sockets inherit them
// (acceptedSocketsInheritTuning() in net/platform.h); elsewhere it does nothing.
void tuneTcpListener(asio::ip::tcp::acceptor& a);

// A watch for the error that shows on a connection's socket while nothing reads it (a reset from
// the peer). Whoever arms it ends it before letting go of the connection: the wait may have
// completed and still be queued then, and an ended watch touches neither the connection nor the
// callback.
class ErrorWatch {
 public:
  explicit ErrorWatch(std::function<void(std::error_code)> onError)
      : onError_(std::move(onError)) {}
  void end() noexcept { onError_ = nullptr; }
  bool ended() const noexcept { return !onError_; }
  // Calls the callback with the error, once: the watch is ended after.
  void fire(std::error_code ec) {
    if (auto f = std::exchange(onError_, nullptr)) f(ec);
  }

 private:
  std::function<void(std::error_code)> onError_;
};

// Arms the watch on conn's socket: it fires with the error that shows there, unless the socket
// closes or the watch ends first. On Windows it never fires: the reactor cannot wait for a
// socket's error alone, and a reset is learnt at the next read or write.
void watchForSocketError(TcpConn& conn, std::shared_ptr<ErrorWatch> watch);

}  // namespace lp::net
