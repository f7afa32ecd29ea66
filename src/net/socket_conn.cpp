/*
 * Adapts Asio sockets to the stream and packet interfaces and maps socket errors to the project's
 * own codes. Both TCP write forms go through send, which tries the socket directly and suspends
 * only for the unsent tail. The cut_ flag ties each class together: cut sets it and cancels what
 * is pending, reads and writes test it before they start, and mapError reports errors after it as
 * timeouts. Helpers beside the classes format endpoints and set socket options.
 */
#include "net/socket_conn.h"

#include <array>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include "net/asio.h"
#include "net/platform.h"

namespace lp::net {
namespace {
constexpr auto& kTuple = useTuple;
// The most pieces handed to one scatter or gather system call; more go in further calls.
constexpr std::size_t kMaxPieces = 16;
// Seconds between keep-alive probes on every TCP connection: a server or client that went away
// without a word is found within a minute or so.
constexpr int kKeepAlivePeriodSeconds = 15;
}  // namespace

std::string endpointText(const asio::ip::address& addr, unsigned short port) {
  std::string host;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  } else {
    host = addr.to_string();
  }
  // The text is tested rather than the address family, because a mapped address is IPv6 by family
  // but already dotted here.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void tuneTcpSocket(asio::ip::tcp::socket& s) {
  std::error_code ignored;
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  setKeepAlive(s.native_handle(), kKeepAlivePeriodSeconds);
}

void tuneTcpListener(asio::ip::tcp::acceptor& a) {
  if (!acceptedSocketsInheritTuning()) return;
  std::error_code ignored;
  a.set_option(asio::ip::tcp::no_delay(true), ignored);
  setKeepAlive(a.native_handle(), kKeepAlivePeriodSeconds);
}

// ---- TcpConn ----

TcpConn::TcpConn(asio::ip::tcp::socket socket) : TcpConn(std::move(socket), {}) {}
TcpConn::TcpConn(asio::ip::tcp::socket socket, std::string peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {
  // Writes are tried at once (send): the socket must say when it would block rather than wait.
  // Asio would make it non-blocking for its own waits anyway; a socket made so before it was
  // connected (Upstream's dials) is left as it is.
  std::error_code ignored;
  if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, ignored);
}
TcpConn::~TcpConn() { close(); }

// The order matters: a cut makes pending operations end with Asio's cancellation error, and
// testing cut_ before the other codes turns that into Errc::timeout. Codes not named here pass
// through unchanged.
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
  std::array<asio::const_buffer, 1> buf{asio::buffer(in.data(), in.size())};
  co_return co_await send(buf);
}

awaitable<IoResult> TcpConn::send(std::span<asio::const_buffer> bufs) {
  // Most writes go whole at once: no wait, and no trip through the scheduler to resume.
  std::error_code ec;
  std::size_t sent = socket_.write_some(bufs, ec);
  // These two codes only mean that the socket's send buffer is full; sent is then 0 and the write
  // goes on to the waiting path.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
    co_return IoResult{mapError(ec), sent};
  // Drops the pieces that went whole and trims the one that went in part. With pieces of 10 and 20
  // bytes and sent = 15, the first is dropped, left becomes 5 and the second resumes at its byte
  // 5. The >= also drops empty pieces, so a write of nothing returns without waiting.
  std::size_t left = sent;
  while (!bufs.empty() && left >= bufs.front().size()) {
    left -= bufs.front().size();
    bufs = bufs.subspan(1);
  }
  if (bufs.empty()) co_return IoResult{{}, sent};
  // This changes the caller's array in place; writeAll and writeAllOf each pass a local one that
  // lives until send returns.
  bufs.front() += left;
  // The callback is moved out before it runs, so the member is already empty and a later wait
  // cannot run it again.
  if (firstWait_) std::exchange(firstWait_, {})();
  auto [waitEc, rest] = co_await asio::async_write(socket_, bufs, kTuple);
  co_return IoResult{mapError(waitEc), sent + rest};
}

awaitable<IoResult> TcpConn::readSomeInto(std::span<const std::span<std::byte>> pieces) {
  if (cut_) co_return IoResult{Errc::timeout, 0};
  std::array<asio::mutable_buffer, kMaxPieces> bufs;
  std::size_t k = 0;
  for (const std::span<std::byte> p : pieces) {
    // Pieces that do not fit are left for the caller's next read, which is allowed because a read
    // may be partial.
    if (k == bufs.size()) break;
    if (!p.empty()) bufs[k++] = asio::buffer(p.data(), p.size());
  }
  // With only empty pieces there is nothing to wait for, so this counts as success with n == 0.
  if (k == 0) co_return IoResult{};
  auto [ec, n] = co_await socket_.async_read_some(std::span(bufs.data(), k), kTuple);
  co_return IoResult{mapError(ec), n};
}

awaitable<IoResult> TcpConn::writeAllOf(std::span<const std::span<const std::byte>> pieces) {
  std::size_t total = 0;
  while (!pieces.empty()) {
    // Tested again for each batch, since a cut may arrive while send waits, and its cancel would
    // not stop the direct write that opens the next batch.
    if (cut_) co_return IoResult{Errc::timeout, total};
    std::array<asio::const_buffer, kMaxPieces> bufs;
    std::size_t k = 0;
    // Empty pieces take no slot: 40 non-empty pieces go out in batches of 16, 16 and 8.
    for (; !pieces.empty() && k < bufs.size(); pieces = pieces.subspan(1))
      if (!pieces.front().empty())
        bufs[k++] = asio::buffer(pieces.front().data(), pieces.front().size());
    const IoResult r = co_await send(std::span(bufs.data(), k));
    total += r.n;
    if (r.ec) co_return IoResult{r.ec, total};
  }
  co_return IoResult{{}, total};
}

void TcpConn::cut() noexcept {
  // The flag is needed besides the cancel, which ends only operations already pending. The socket
  // stays open until close, abort or destruction.
  cut_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

void TcpConn::close() noexcept {
  std::error_code ignored;
  // Closing a closed Asio socket does nothing, so the destructor may follow an explicit close or
  // abort.
  socket_.close(ignored);
}

awaitable<std::error_code> TcpConn::shutdownSend() {
  if (cut_) co_return Errc::timeout;
  std::error_code ec;
  // This class holds back no bytes of its own, so there is nothing to flush first; the system
  // sends what it has queued before the end of stream.
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return mapError(ec);
}

void TcpConn::abort() noexcept {
  // The linger option needs an open socket, so an abort after close does nothing and sends no
  // reset.
  if (!socket_.is_open()) return;
  std::error_code ignored;
  // A zero linger time makes the close send a reset and drop what is still unsent.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

std::string TcpConn::localAddr() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::string TcpConn::remoteAddr() const {
  // Text given at construction needs no socket call, so it is still available after the connection
  // has closed.
  if (!peer_.empty()) return peer_;
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

// ---- UdpConn ----

UdpConn::UdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
UdpConn::~UdpConn() { close(); }

// Unlike the TCP version this has no end-of-stream case: an empty datagram is a success with n ==
// 0.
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
  // The sender's address is written straight into res, which lives in the coroutine frame and so
  // stays valid while the receive is pending.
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
  // On failure the caller gets a default endpoint with port 0 and no error code.
  return ec ? UdpEndpoint() : ep;
}

}  // namespace lp::net
