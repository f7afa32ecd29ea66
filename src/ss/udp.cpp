#include "ss/udp.h"

#include <cstring>
#include <vector>

#include <asio/steady_timer.hpp>

#include "config/config.h"
#include "g/log.h"
#include "net/asio.h"
#include "net/platform.h"
#include "net/resolve.h"
#include "net/socket_conn.h"
#include "regulatory/log.h"
#include "regulatory/row.h"
#include "socks/socks.h"
#include "statistics/statistics.h"

namespace lp::ss {
namespace {

// Room in front of every received datagram for the header a role puts before it: 3 bytes of
// SOCKS reply header, or the sender's address (at most 19 bytes), so nothing is moved or copied.
constexpr std::size_t kHeadroom = 19;

// The idle deadline of an association: the watchdog sleeps until the last arrival plus the
// timeout and cuts the source if nothing arrived meanwhile, so a datagram costs no timer work.
struct Watch {
  asio::steady_timer timer;
  std::chrono::steady_clock::duration timeout;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool finished = false;
  Watch(asio::any_io_executor ex, std::chrono::steady_clock::duration t)
      : timer(std::move(ex)), timeout(t) {}
};

net::awaitable<void> watchdog(std::shared_ptr<Watch> w, PacketConnPtr src) {
  for (;;) {
    w->timer.expires_at(w->last + w->timeout);
    co_await w->timer.async_wait(net::useTuple);
    if (w->finished) break;
    if (std::chrono::steady_clock::now() >= w->last + w->timeout) {
      src->cut();
      break;
    }
  }
}

regulatory::IP ipBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// The accounting hooks of the server-side role, each behind its switch, read per datagram.
void accountDatagram(const udpRelayOpt& opt, std::size_t n, const net::UdpEndpoint& target,
                     const net::PacketConn& dst, const net::PacketConn& src,
                     const net::UdpEndpoint& sender) {
  const auto& cfg = config::Get();
  if (cfg.Flow.Enable)
    statistics::UserDstFlowsMgr->AddUdpTx(opt.uid, opt.cid, opt.host, opt.dst, n);
  if (cfg.Regulatory.Enable) {
    const auto in = dst.localAddr();
    const auto out = src.localAddr();
    regulatory::PrintLog(regulatory::Row{.Uid = opt.uid,
                                         .SrcIp = ipBytes(target.address()),
                                         .SrcPort = target.port(),
                                         .InIp = ipBytes(in.address()),
                                         .InPort = in.port(),
                                         .OutIp = ipBytes(out.address()),
                                         .OutPort = out.port(),
                                         .DstIp = ipBytes(sender.address()),
                                         .DstPort = sender.port()});
  }
}

void logCrash(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("association task failed: {}", ex.what());
  } catch (...) {
    log::Error("association task failed");
  }
}

}  // namespace

PacketConnPtr natmap::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void natmap::Set(const std::string& key, PacketConnPtr pc) { m_[key] = std::move(pc); }

PacketConnPtr natmap::Del(const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) return nullptr;
  auto pc = std::move(it->second);
  m_.erase(it);
  return pc;
}

std::shared_ptr<natmap> newNATmap(asio::any_io_executor ex,
                                  std::chrono::steady_clock::duration timeout) {
  return std::make_shared<natmap>(std::move(ex), timeout);
}

namespace {

net::awaitable<void> association(std::shared_ptr<natmap> table, std::string key,
                                 net::UdpEndpoint peer, PacketConnPtr dst, PacketConnPtr src,
                                 mode role, udpRelayOpt opt) {
  co_await timedCopy(std::move(dst), peer, std::move(src), table->timeout(), role, std::move(opt));
  if (auto pc = table->Del(key)) pc->close();
}

}  // namespace

void natmap::Add(const net::UdpEndpoint& peer, PacketConnPtr dst, PacketConnPtr src, mode role,
                 udpRelayOpt opt) {
  std::string key = net::endpointText(peer);
  Set(key, src);
  asio::co_spawn(ex_,
                 association(shared_from_this(), std::move(key), peer, std::move(dst),
                             std::move(src), role, std::move(opt)),
                 logCrash);
}

net::awaitable<std::error_code> timedCopy(PacketConnPtr dst, net::UdpEndpoint target,
                                          PacketConnPtr src,
                                          std::chrono::steady_clock::duration timeout, mode role,
                                          udpRelayOpt opt) {
  // Not zero-filled: an association that sees little traffic keeps few pages resident.
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kHeadroom + udpBufSize);
  const std::span<std::byte> body(buf.get() + kHeadroom, udpBufSize);

  auto watch = std::make_shared<Watch>(co_await asio::this_coro::executor, timeout);
  asio::co_spawn(watch->timer.get_executor(), watchdog(watch, src), asio::detached);

  std::error_code result;
  for (;;) {
    const auto r = co_await src->readFrom(body);
    if (r.ec) {
      result = r.ec;
      break;
    }
    watch->last = std::chrono::steady_clock::now();
    std::span<const std::byte> out;
    switch (role) {
      case socksClient: {
        auto head = body.data() - 3;
        std::memset(head, 0, 3);
        out = {head, r.n + 3};
        break;
      }
      case relayClient: {
        const auto datagram = body.first(r.n);
        const auto addr = socks::SplitAddr(datagram);
        out = datagram.subspan(addr.size());
        break;
      }
      case remoteServer: {
        const auto a = socks::ParseAddr(net::endpointText(r.from));
        auto head = body.data() - a.size();
        std::memcpy(head, a.data(), a.size());
        out = {head, a.size() + r.n};
        break;
      }
      default:
        continue;
    }
    const auto w = co_await dst->writeTo(out, target);
    if (role == remoteServer) accountDatagram(opt, r.n, target, *dst, *src, r.from);
    if (w.ec) {
      result = w.ec;
      break;
    }
  }
  watch->finished = true;
  watch->timer.cancel();
  co_return result;
}

net::awaitable<UdpListener> ListenUdp(std::string laddr) {
  auto ex = co_await asio::this_coro::executor;
  auto local = co_await net::ResolveUdp(laddr, true);
  std::error_code ec = local.ec;
  asio::ip::udp::socket sock(ex);
  if (!ec) {
    const auto& ep = local.endpoints.front();
    sock.open(ep.protocol(), ec);
    if (!ec) ec = net::setExclusiveAddress(sock.native_handle());
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
      sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(ep, ec);
  }
  if (ec) {
    log::Error("UDP local listen error: {}", ec);
    co_return UdpListener{ec, nullptr};
  }
  co_return UdpListener{{}, std::make_shared<net::UdpConn>(std::move(sock))};
}

net::awaitable<void> UdpSocksLocal(std::shared_ptr<RunContext> ctx, std::shared_ptr<net::UdpConn> c,
                                   std::string laddr, std::string server,
                                   std::shared_ptr<const core::Cipher> shadow,
                                   std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  ctx->watch([c] { c->close(); });
  auto srv = co_await net::ResolveUdp(server, false);
  if (srv.ec) {
    log::Error("UDP server address error: {}", srv.ec);
    c->close();
    co_return;
  }
  const net::UdpEndpoint srvAddr = srv.endpoints.front();

  std::error_code ec;
  auto nm = newNATmap(ex, timeout);
  auto buf = std::make_unique_for_overwrite<std::byte[]>(udpBufSize);
  for (;;) {
    if (ctx->done()) break;
    const auto r = co_await c->readFrom({buf.get(), udpBufSize});
    if (r.ec) {
      log::Debug("UDP local read error: {}", r.ec);
      continue;
    }
    if (r.n < 3) continue;  // no room for a target: nothing to forward
    const std::span<const std::byte> datagram(buf.get(), r.n);
    const std::string key = net::endpointText(r.from);
    auto pc = nm->Get(key);
    if (!pc) {
      asio::ip::udp::socket out(ex);
      out.open(srvAddr.protocol(), ec);
      if (!ec) out.bind(net::UdpEndpoint(srvAddr.protocol(), 0), ec);
      if (ec) {
        log::Error("UDP local listen error: {}", ec);
        continue;
      }
      log::Info("UDP socks tunnel {} <-> {} <-> {}", laddr, server,
                socks::String(datagram.subspan(3)));
      pc = PacketConnPtr(shadow->PacketConn(std::make_unique<net::UdpConn>(std::move(out))));
      nm->Add(r.from, c, pc, socksClient, emptyOpt);
    }
    if (const auto w = co_await pc->writeTo(datagram.subspan(3), srvAddr); w.ec)
      log::Error("UDP local write error: {}", w.ec);
  }
  log::Warn("UdpSocksLocal: context done now, addr: {}", laddr);
  c->close();
}

}  // namespace lp::ss
