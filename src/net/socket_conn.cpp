#include "net/socket_conn.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include "net/asio.h"

#include <asio/write.hpp>

#include "net/platform.h"

namespace lp::net {
namespace {
constexpr auto& kTuple = useTuple;
}

std::string endpointText(const asio::ip::address& addr, unsigned short port) {
  std::string host;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  } else {
    host = addr.to_string();
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void tuneTcpSocket(asio::ip::tcp::socket& s) {
  std::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  setKeepAlive(s.native_handle(), 15);
}

// ---- TcpConn ----

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
TcpConn::~TcpConn() { close(); }

std::error_code TcpConn::mapError(std::error_code ec) const {
  if (!ec) return ec;
  if (cut_) return Errc::timeout;
  if (ec == asio::error::eof) return Errc::eof;
  if (ec == asio::error::bad_descriptor) return Errc::closed;
  return ec;
}

awaitable<IoResult> TcpConn::readSome(std::span<std::byte> out) {
  if (cut_) co_return IoResult{Errc::timeout, 0};
  if (out.empty()) co_return IoResult{};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
  co_return IoResult{mapError(ec), n};
}

awaitable<IoResult> TcpConn::writeAll(std::span<const std::byte> in) {
  if (cut_) co_return IoResult{Errc::timeout, 0};
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(in.data(), in.size()), kTuple);
  co_return IoResult{mapError(ec), n};
}

void TcpConn::cut() noexcept {
  cut_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

void TcpConn::close() noexcept {
  std::error_code ignored;
  socket_.close(ignored);
}

std::string TcpConn::localAddr() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::string TcpConn::remoteAddr() const {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

// ---- UdpConn ----

UdpConn::UdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
UdpConn::~UdpConn() { close(); }

std::error_code UdpConn::mapError(std::error_code ec) const {
  if (!ec) return ec;
  if (cut_) return Errc::timeout;
  if (ec == asio::error::bad_descriptor) return Errc::closed;
  return ec;
}

awaitable<PacketResult> UdpConn::readFrom(std::span<std::byte> buf) {
  PacketResult res;
  if (cut_) {
    res.ec = Errc::timeout;
    co_return res;
  }
  auto [ec, n] =
      co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), res.from, kTuple);
  res.ec = mapError(ec);
  res.n = n;
  co_return res;
}

awaitable<IoResult> UdpConn::writeTo(std::span<const std::byte> b, const UdpEndpoint& to) {
  if (cut_) co_return IoResult{Errc::timeout, 0};
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(b.data(), b.size()), to, kTuple);
  co_return IoResult{mapError(ec), n};
}

void UdpConn::cut() noexcept {
  cut_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

void UdpConn::close() noexcept {
  std::error_code ignored;
  socket_.close(ignored);
}

UdpEndpoint UdpConn::localAddr() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? UdpEndpoint() : ep;
}

}  // namespace lp::net
