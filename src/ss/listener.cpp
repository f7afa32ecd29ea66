// The listener of a run and its accept loop: who gets in (the descriptor budget, the handshake
// cap) and the task each accepted client then runs (ss/conn.h).
#include <algorithm>
#include <chrono>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "g/log.h"
#include "net/asio.h"
#include "net/platform.h"
#include "net/socket_conn.h"
#include "ss/conn.h"
#include "ss/handshakes.h"
#include "ss/tcp.h"

namespace lp::ss {
namespace {

using asio::ip::tcp;

bool outOfDescriptors(const std::error_code& ec) {
  // Asio 1.22 reports socket errors in a system category of its own whose mapping to std::errc
  // sits behind a macro that version never defines, so its codes compare only as its own values.
  if (ec.category() == asio::error::get_system_category()) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
  }
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::not_enough_memory || ec == std::errc::no_buffer_space;
}

}  // namespace

std::size_t defaultHandshakeCap(std::size_t budget) noexcept {
  // Without a per-process limit, descriptors are bounded by memory; this still keeps a flood of
  // silent clients from growing without end between deadlines.
  constexpr std::size_t kWithoutLimit = 8192;
  if (budget == kUnbounded) return kWithoutLimit;
  return std::max<std::size_t>(budget / 2 / kClientDescriptors, 1);
}

net::awaitable<TcpListener> ListenTcp(tcp::endpoint ep, std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  TcpListener out{{}, std::make_shared<tcp::acceptor>(ex)};
  auto& acceptor = *out.acceptor;
  std::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ec = net::setExclusiveAddress(acceptor.native_handle());
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) net::tuneTcpListener(acceptor);
  if (ec) {
    log::Error("failed to listen on {}: {}", addr, ec);
    std::error_code ignored;
    acceptor.close(ignored);
    out.ec = ec;
  }
  co_return out;
}

net::awaitable<void> SocksLocal(std::shared_ptr<RunContext> ctx, Acceptor listener,
                                std::string addr, std::shared_ptr<Upstream> server,
                                std::shared_ptr<const core::Cipher> shadow, TcpLimits limits) {
  co_await TcpLocal(std::move(ctx), std::move(listener), std::move(addr), std::move(server),
                    std::move(shadow), getAddrFn(&socksTarget), limits);
}

net::awaitable<void> TcpLocal(std::shared_ptr<RunContext> ctx, Acceptor acceptor, std::string addr,
                              std::shared_ptr<Upstream> server,
                              std::shared_ptr<const core::Cipher> shadow, getAddrFn getAddr,
                              TcpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  ctx->watch([acceptor, server] {
    std::error_code ignored;
    acceptor->close(ignored);
    server->close();
  });
  DescriptorBudget& descriptors =
      limits.descriptors != nullptr ? *limits.descriptors : processDescriptors();
  auto handshakes = std::make_shared<Handshakes>(
      ex, limits.handshake,
      limits.handshakeCap != 0 ? limits.handshakeCap : defaultHandshakeCap(descriptors.total()));
  bool refusing = false;  // the last client was refused: the log says so once per spell

  asio::steady_timer backoff(ex);
  for (;;) {
    if (ctx->done()) break;
    // The peer's address comes with the accept, so the log line needs no lookup of its own.
    tcp::endpoint peer;
    auto [aec, sock] = co_await acceptor->async_accept(peer, net::useTuple);
    if (aec) {
      log::Debug("failed to accept: {}", aec);
      if (outOfDescriptors(aec)) {
        // Out of descriptors: wait a little for some to free up instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(net::useTuple);
      }
      continue;
    }
    // A silent client past the cap goes before the new one is counted, so silent clients never
    // crowd out one that may be honest.
    handshakes->makeRoom();
    DescriptorClaim claim = DescriptorClaim::take(descriptors, kClientDescriptors);
    if (!claim) {
      // Closed now rather than left waiting: the client sees its connection end at once.
      if (!refusing)
        log::Warn("refusing SOCKS clients: {} of {} descriptors in use", descriptors.held(),
                  descriptors.total());
      refusing = true;
      std::error_code ignored;
      sock.close(ignored);
      continue;
    }
    refusing = false;
    asio::co_spawn(ex,
                   handleConn(std::move(sock), net::endpointText(peer), getAddr, server, shadow,
                              handshakes, limits.halfOpenIdle, ctx->runId, std::move(claim)),
                   log::logFailureOf("connection task"));
  }
  log::Warn("TcpLocal: context done now, addr: {}", addr);
  std::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace lp::ss
