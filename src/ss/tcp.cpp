#include "ss/tcp.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "g/log.h"
#include "net/asio.h"
#include "net/platform.h"
#include "net/resolve.h"
#include "net/socket_conn.h"
#include "ss/tag.h"

namespace lp::ss {
namespace {

using asio::ip::tcp;

std::string_view rawText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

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

// Holds a connection whose handshake granted a UDP association until the client goes away.
net::awaitable<void> holdForAssociation(net::StreamConn& c) {
  std::byte one[1];
  for (;;) {
    const auto r = co_await c.readSome(one);
    if (!(r.ec && net::isTimeout(r.ec))) break;
  }
  log::Info("UDP Associate End.");
}

#ifndef _WIN32
// A client that resets while its upload waits on a server that takes nothing has no read pending
// to learn of it, so the relay would hold both connections as long as the server does. The
// reset shows as an error on the client's socket: that cuts the relay, and the error stands for
// the relay's. (Urgent data wakes the wait too; it is no error, and the wait goes on.)
struct ClientWatch {
  bool relaying = true;
  std::error_code error;
};

void cutOnClientError(net::TcpConn& client, net::StreamConn& server,
                      std::shared_ptr<ClientWatch> watch) {
  client.socket().async_wait(
      tcp::socket::wait_error, [&client, &server, watch](std::error_code ec) {
        if (ec || !watch->relaying) return;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(client.socket().native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          cutOnClientError(client, server, watch);
          return;
        }
        watch->error = std::error_code(err, asio::error::get_system_category());
        client.cut();
        server.cut();
      });
}
#endif

net::awaitable<std::error_code> dial(tcp::socket& sock, std::string server) {
  auto resolved = co_await net::ResolveTcp(server, false);
  if (resolved.ec) co_return resolved.ec;
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : resolved.endpoints) {
    std::error_code ignored;
    sock.close(ignored);
    auto [ec] = co_await sock.async_connect(ep, net::useTuple);
    if (!ec) co_return std::error_code{};
    last = ec;
  }
  co_return last;
}

net::awaitable<void> handleConn(tcp::socket socket, getAddrFn getAddr, std::string server,
                                std::shared_ptr<const core::Cipher> shadow) {
  net::tuneTcpSocket(socket);
  // The client is declared first, so the server side closes first.
  auto c = std::make_unique<net::TcpConn>(std::move(socket));
  std::array<std::byte, socks::MaxAddrLen> buf;

  auto [tgt, err] = co_await getAddr(*c, buf);
  if (err == socks::InfoUDPAssociate) {
    co_await holdForAssociation(*c);
    co_return;
  }
  if (err) {
    log::Error("failed to get target address: {}", err);
    co_return;
  }

  tcp::socket raw(co_await asio::this_coro::executor);
  if (auto ec = co_await dial(raw, server)) {
    log::Error("failed to connect to server {}: {}", server, ec);
    co_return;
  }
  net::tuneTcpSocket(raw);
  auto rc = shadow->StreamConn(std::make_unique<net::TcpConn>(std::move(raw)));

  if (auto w = co_await rc->writeAll(tgt.bytes()); w.ec) {
    log::Error("failed to send target address: {}", w.ec);
    co_return;
  }
  log::Info("proxy {} <-> {} <-> {}", c->remoteAddr(), server, socks::String(tgt.bytes()));

#ifndef _WIN32
  auto watch = std::make_shared<ClientWatch>();
  cutOnClientError(*c, *rc, watch);
  auto r = co_await relay(*rc, *c);
  watch->relaying = false;
  if (watch->error) r.ec = watch->error;
#else
  const auto r = co_await relay(*rc, *c);
#endif
  if (r.ec && !net::isTimeout(r.ec)) log::Error("relay error: {}", r.ec);
}

// One direction of the relay; when it ends, both connections are cut, which ends the other.
net::awaitable<net::CopyResult> upstream(net::StreamConn& server, net::StreamConn& client) {
  auto r = co_await server.readFrom(client);
  client.cut();
  server.cut();
  co_return r;
}

net::awaitable<net::CopyResult> downstream(net::StreamConn& server, net::StreamConn& client) {
  auto r = co_await server.writeTo(client);
  client.cut();
  server.cut();
  co_return r;
}

void logCrash(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("connection task failed: {}", ex.what());
  } catch (...) {
    log::Error("connection task failed");
  }
}

}  // namespace

net::awaitable<socks::AddrResult> socksTarget(net::StreamConn& c, std::span<std::byte> buf) {
  auto r = co_await socks::Handshake(c, buf);
  log::Info("SocksLocal Handshake tgt:{} ", rawText(r.addr.bytes()));
  if (r.ec) {
    log::Error("socks.Handshake err:{}", r.ec);
    co_return r;
  }
  // The tag holds the sealed identity token, a credential for the server: the console gets the
  // target without it, and the tag's length.
  const std::string untagged(rawText(r.addr.bytes()));
  r.addr = TargetAppendUid(std::move(r.addr));
  log::Info("SocksLocal Handshake tgt:{} tag:{} bytes ", untagged, r.addr.size() - untagged.size());
  co_return r;
}

net::awaitable<void> SocksLocal(std::shared_ptr<RunContext> ctx, std::string addr,
                                std::string server, std::shared_ptr<const core::Cipher> shadow) {
  log::Info("SOCKS proxy {} <-> {}", addr, server);
  co_await TcpLocal(std::move(ctx), std::move(addr), std::move(server), std::move(shadow),
                    getAddrFn(&socksTarget));
}

net::awaitable<void> TcpLocal(std::shared_ptr<RunContext> ctx, std::string addr, std::string server,
                              std::shared_ptr<const core::Cipher> shadow, getAddrFn getAddr) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);

  auto resolved = co_await net::ResolveTcp(addr, true);
  std::error_code ec = resolved.ec;
  if (!ec) {
    const auto& ep = resolved.endpoints.front();
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) ec = net::setExclusiveAddress(acceptor->native_handle());
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
      acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    log::Error("failed to listen on {}: {}", addr, ec);
    co_return;
  }
  ctx->watch([acceptor] {
    std::error_code ignored;
    acceptor->close(ignored);
  });

  asio::steady_timer backoff(ex);
  for (;;) {
    if (ctx->done()) break;
    auto [aec, sock] = co_await acceptor->async_accept(net::useTuple);
    if (aec) {
      log::Debug("failed to accept: {}", aec);
      if (outOfDescriptors(aec)) {
        // Out of descriptors: wait a little for some to free up instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(net::useTuple);
      }
      continue;
    }
    asio::co_spawn(ex, handleConn(std::move(sock), getAddr, server, shadow), logCrash);
  }
  log::Warn("TcpLocal: context done now, addr: {}", addr);
  std::error_code ignored;
  acceptor->close(ignored);
}

net::awaitable<RelayResult> relay(net::StreamConn& left, net::StreamConn& right) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, down, e2, up] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, downstream(left, right), asio::experimental::deferred),
          asio::co_spawn(ex, upstream(left, right), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  co_return RelayResult{up.n, down.n, up.ec ? up.ec : down.ec};
}

}  // namespace lp::ss
