// The listener of a run and its accept loop: who gets in (the descriptor budget, the handshake
// cap) and the task each accepted client then runs (ss/conn.h).
#include <algorithm>
#include <chrono>

#include <asio/ip/tcp.hpp>

#include "g/log.h"
#include "net/asio.h"
#include "net/listen.h"
#include "net/platform.h"
#include "net/socket_conn.h"
#include "ss/conn.h"
#include "ss/handshakes.h"
#include "ss/tcp.h"

namespace lp::ss {
namespace {
using asio::ip::tcp;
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
  out.ec = net::openListener(*out.acceptor, ep);
  if (out.ec) {
    log::Error("failed to listen on {}: {}", addr, out.ec);
    co_return out;
  }
  net::tuneTcpListener(*out.acceptor);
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

  // Made before the co_await: GCC 12 may destroy the temporaries of a braced argument twice.
  net::AcceptHandlers handlers;
  handlers.done = [&ctx] { return ctx->done(); };
  handlers.failed = [](const std::error_code& ec) {
    log::Debug("failed to accept: {}", ec);
    return true;
  };
  handlers.accepted = [&](tcp::socket sock, const tcp::endpoint& peer) {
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
      return;
    }
    refusing = false;
    asio::co_spawn(
        ex,
        handleConn(std::move(sock), net::endpointText(peer), getAddr, server, shadow, handshakes,
                   limits.halfOpenIdle, ctx->runId, std::move(claim), ctx->udpRequests),
        log::logFailureOf("connection task"));
  };
  co_await net::acceptLoop(*acceptor, std::move(handlers));
  log::Warn("TcpLocal: context done now, addr: {}", addr);
  std::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace lp::ss
