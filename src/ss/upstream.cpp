#include "ss/upstream.h"

#include <algorithm>

#include <asio/error.hpp>

#include "g/log.h"
#include "net/asio.h"
#include "net/platform.h"
#include "net/resolve.h"
#include "net/socket_conn.h"

namespace lp::ss {

using asio::ip::tcp;

bool stillUnused(tcp::socket& s) {
  // Nothing waiting is the one good answer: an end, an error or bytes (which no server sends
  // before it has been spoken to) all make the connection unusable.
  return net::peekUnread(s.native_handle()) == net::Unread::nothing;
}

Upstream::Upstream(const asio::any_io_executor& ex, std::string server, UpstreamOptions options)
    : ex_(ex),
      server_(std::move(server)),
      options_(options),
      descriptors_(options.descriptors != nullptr ? *options.descriptors : processDescriptors()),
      resolved_(ex),
      expiry_(ex) {
  options_.spare = std::min(options_.spare, kMaxSpareConns);
}

Upstream::~Upstream() { close(); }

void Upstream::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  for (auto& r : ready_) r.socket.close(ignored);
  ready_.clear();
  for (auto& d : dialing_) d.socket->close(ignored);
  dialing_.clear();
  expiry_.cancel();
}

net::awaitable<std::error_code> Upstream::resolve() {
  if (!endpoints_.empty()) co_return std::error_code{};
  if (resolving_) {
    // One lookup serves every connection that needs the address meanwhile.
    co_await resolved_.async_wait(net::useTuple);
    co_return endpoints_.empty() ? resolveError_ : std::error_code{};
  }
  resolving_ = true;
  ++lookups_;
  resolved_.expires_at(Clock::time_point::max());
  auto r = co_await net::ResolveTcp(server_, false);
  resolving_ = false;
  resolveError_ = r.ec ? r.ec : std::error_code(asio::error::host_not_found);
  if (!r.ec) endpoints_ = std::move(r.endpoints);
  resolved_.cancel();
  co_return endpoints_.empty() ? resolveError_ : std::error_code{};
}

net::awaitable<std::error_code> Upstream::dial(tcp::socket& sock) {
  const std::error_code looked = co_await resolve();
  if (looked) co_return looked;
  const auto endpoints = endpoints_;  // a failed dial elsewhere may clear the list meanwhile
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    std::error_code ignored;
    sock.close(ignored);
    // Non-blocking from the start, as the relay's writes want it (net::TcpConn): then the connect
    // needs no call of its own to make it so.
    sock.open(ep.protocol(), ignored);
    sock.non_blocking(true, ignored);
    auto [ec] = co_await sock.async_connect(ep, net::useTuple);
    if (!ec) {
      net::tuneTcpSocket(sock);
      co_return std::error_code{};
    }
    last = ec;
  }
  endpoints_.clear();  // the server may have moved: the next dial looks it up again
  co_return last;
}

net::awaitable<Dialed> Upstream::take() {
  Dialed out{{}, tcp::socket(ex_), false};
  while (!ready_.empty()) {
    Ready r = std::move(ready_.front());
    ready_.pop_front();
    if (stillUnused(r.socket)) {
      out.socket = std::move(r.socket);
      out.ready = true;
      break;
    }
    // Ended by the server while it waited (or spoken on): a server that ends every connection it
    // takes shows here when it ends them at once.
    readyUnanswered();
    std::error_code ignored;
    r.socket.close(ignored);
  }
  if (!out.ready) {
    // No ready one: this connection dials, and ready ones follow only once the server has
    // answered, so a server that is down costs one attempt per client connection, not one more
    // per ready connection.
    ++dials_;
    out.ec = co_await dial(out.socket);
    if (out.ec) co_return out;
  }
  topUp();
  co_return out;
}

void Upstream::topUp() {
  if (closed_ || readyStopped()) return;
  while (ready_.size() + dialing_.size() < options_.spare) {
    DescriptorClaim claim = DescriptorClaim::take(descriptors_, 1);
    if (!claim) break;  // clients come first
    auto sock = std::make_shared<tcp::socket>(ex_);
    dialing_.push_back({sock, std::move(claim)});
    ++dials_;
    asio::co_spawn(ex_, dialReady(shared_from_this(), std::move(sock)), asio::detached);
  }
}

net::awaitable<void> Upstream::dialReady(std::shared_ptr<Upstream> self,
                                         std::shared_ptr<tcp::socket> sock) {
  const std::error_code ec = co_await dial(*sock);
  const auto it = std::find_if(dialing_.begin(), dialing_.end(),
                               [&sock](const Dialing& d) { return d.socket == sock; });
  if (it == dialing_.end()) co_return;  // closed meanwhile
  DescriptorClaim claim = std::move(it->claim);
  dialing_.erase(it);
  if (ec) {
    // No retry here: the next client connection dials for itself and tops up again.
    log::Debug("failed to open a ready connection to {}: {}", server_, ec);
    co_return;
  }
  ready_.push_back({std::move(*sock), options_.now(), std::move(claim)});
  if (!expiring_) {
    expiring_ = true;
    asio::co_spawn(ex_, expire(std::move(self)), asio::detached);
  }
}

net::awaitable<void> Upstream::expire([[maybe_unused]] std::shared_ptr<Upstream> self) {
  while (!closed_ && !ready_.empty()) {
    // A wake-up before the time (recheckIdle, or a clock that ran slow) only looks again.
    expiry_.expires_after(ready_.front().madeAt + options_.idle - options_.now());
    co_await expiry_.async_wait(net::useTuple);
    const auto now = options_.now();
    while (!ready_.empty() && ready_.front().madeAt + options_.idle <= now) {
      std::error_code ignored;
      ready_.front().socket.close(ignored);
      ready_.pop_front();
    }
  }
  expiring_ = false;
}

}  // namespace lp::ss
