#include "ss/udp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include <asio/steady_timer.hpp>

#include "config/config.h"
#include "g/log.h"
#include "live/counted.h"
#include "net/asio.h"
#include "net/listen.h"
#include "net/platform.h"
#include "net/resolve.h"
#include "net/socket_conn.h"
#include "regulatory/log.h"
#include "regulatory/row.h"
#include "socks/socks.h"
#include "ss/descriptors.h"
#include "ss/udp_relay.h"
#include "statistics/statistics.h"

namespace lp::ss {
namespace {

// Room in front of every received datagram for the header a role puts before it: the SOCKS
// reply header, or the sender's address (at most 19 bytes), so nothing is moved or copied.
constexpr std::size_t kHeadroom = 19;

// The idle deadline of an association: the watchdog sleeps until the last arrival plus the
// timeout and cuts the source if nothing arrived meanwhile, so a datagram costs no timer work.
struct Watch {
  asio::steady_timer timer;
  std::chrono::steady_clock::duration timeout;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool finished = false;
  Watch(const asio::any_io_executor& ex, std::chrono::steady_clock::duration t)
      : timer(ex), timeout(t) {}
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

// The sender's SOCKS address as the server-side role puts it in front of a datagram, built from the
// address bytes: type 1 for IPv4 (and IPv4-mapped IPv6), type 4 for other IPv6. The zone of a
// link-local sender ("%eth0") names one of our interfaces and is no part of the address.
struct SenderAddr {
  std::array<std::byte, 19> bytes{};
  std::size_t size = 0;
};
static_assert(std::tuple_size_v<decltype(SenderAddr::bytes)> <= kHeadroom);

SenderAddr senderAddr(const net::UdpEndpoint& from) {
  SenderAddr a;
  auto put = [&](std::uint8_t type, std::span<const unsigned char> ip) {
    a.bytes[0] = std::byte{type};
    std::memcpy(a.bytes.data() + 1, ip.data(), ip.size());
    a.bytes[1 + ip.size()] = static_cast<std::byte>(from.port() >> 8);
    a.bytes[2 + ip.size()] = static_cast<std::byte>(from.port() & 0xff);
    a.size = 3 + ip.size();
  };
  const auto addr = from.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    put(socks::AtypIPv4, b);
  } else {
    const auto b = addr.to_v6().to_bytes();
    if (addr.to_v6().is_v4_mapped()) {
      put(socks::AtypIPv4, std::span(b).last(4));
    } else {
      put(socks::AtypIPv6, b);
    }
  }
  return a;
}

// The accounting hooks of the server-side role, each behind its switch, read per datagram.
void accountDatagram(const udpRelayOpt& opt, std::size_t n, const net::UdpEndpoint& target,
                     const net::PacketConn& dst, const net::PacketConn& src,
                     const net::UdpEndpoint& sender) {
  const auto cfg = config::Get();
  if (cfg->Flow.Enable)
    statistics::UserDstFlowsMgr->AddUdpTx(opt.uid, opt.cid, opt.host, opt.dst, n);
  if (cfg->Regulatory.Enable) {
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

}  // namespace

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
        auto head = body.data() - socks::kUdpHeaderSize;
        std::memset(head, 0, socks::kUdpHeaderSize);
        out = {head, r.n + socks::kUdpHeaderSize};
        break;
      }
      case relayClient: {
        const auto datagram = body.first(r.n);
        const auto addr = socks::SplitAddr(datagram);
        out = datagram.subspan(addr.size());
        break;
      }
      case remoteServer: {
        const auto a = senderAddr(r.from);
        if (a.size > kHeadroom) continue;  // never written before the buffer
        auto head = body.data() - a.size;
        std::memcpy(head, a.bytes.data(), a.size);
        out = {head, a.size + r.n};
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

namespace {

// The local end's role: a client's SOCKS5 UDP request loses its 3-byte header and goes to the
// server sealed; what the server returns is opened and goes back with 00 00 00 in front.
class SocksClientRole final : public UdpRole {
 public:
  SocksClientRole(std::string laddr, std::string server, net::UdpEndpoint srvAddr,
                  std::unique_ptr<net::PacketCodec> codec, std::uint64_t runId)
      : laddr_(std::move(laddr)),
        server_(std::move(server)),
        srvAddr_(srvAddr),
        codec_(std::move(codec)),
        runId_(runId) {}

  // A new socket on an ephemeral port of every local interface, connected to the server.
  net::UdpEndpoint local() const override { return {srvAddr_.protocol(), 0}; }
  std::optional<net::UdpEndpoint> peer() const override { return srvAddr_; }

  // No room for a target: nothing to forward.
  bool admit(RelayDatagram& d) override { return d.n >= socks::kUdpHeaderSize; }

  bool outbound(RelayDatagram& d, UdpAssociation& a, bool fresh) override {
    const std::span<std::byte> body(d.at + socks::kUdpHeaderSize, d.n - socks::kUdpHeaderSize);
    if (fresh) {
      log::Info("UDP socks tunnel {} <-> {} <-> {}", laddr_, server_, socks::String(body));
      a.state = std::make_unique<Counted>(runId_);  // listed while the association lives
    }
    const std::size_t wireSize = codec_->prefix() + body.size() + codec_->suffix();
    if (wireSize > udpBufSize) {
      log::Error("UDP local write error: {}", std::error_code(net::Errc::short_buffer));
      return false;
    }
    const std::span<std::byte> wire(body.data() - codec_->prefix(), wireSize);
    if (const auto ec = codec_->seal(wire)) {
      log::Error("UDP local write error: {}", ec);
      return false;
    }
    counted(a).sent(wire.size());
    d.out = wire;
    d.to = srvAddr_;
    return true;
  }

  bool inbound(RelayDatagram& d, UdpAssociation& a) override {
    counted(a).received(d.n);
    if (codec_->open({d.at, d.n})) return false;  // ends the association, silently
    std::byte* head = d.at + codec_->prefix() - socks::kUdpHeaderSize;
    std::memset(head, 0, socks::kUdpHeaderSize);
    d.out = {head, d.n - codec_->prefix() - codec_->suffix() + socks::kUdpHeaderSize};
    return true;
  }

 private:
  // What the role keeps per association: its listing in the live view, counted per datagram.
  struct Counted final : AssociationState {
    explicit Counted(std::uint64_t run) : count(live::registry(), run) {}
    live::CountedAssociation count;
  };
  static live::CountedAssociation& counted(UdpAssociation& a) {
    return static_cast<Counted&>(*a.state).count;
  }

  std::string laddr_;
  std::string server_;
  net::UdpEndpoint srvAddr_;
  std::unique_ptr<net::PacketCodec> codec_;
  std::uint64_t runId_;
};

}  // namespace

std::size_t defaultAssociationCap() noexcept { return udpDescriptorShare(net::openFileLimit()); }

UdpLimits defaultUdpLimits() noexcept {
  return {.timeout = UDPTimeout, .quiet = kUdpQuiet, .cap = defaultAssociationCap()};
}

net::awaitable<UdpOpenResult> openUdp(asio::ip::udp::endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  UdpOpenResult r{asio::ip::udp::socket(ex), {}};
  r.ec = net::openListener(r.socket, ep);
  if (r.ec) co_return r;
  const std::size_t granted = net::setReceiveBuffer(r.socket.native_handle(), kListenReceiveBuffer);
  if (granted < kListenReceiveBuffer) {
    log::Debug("UDP local receive buffer: asked {} bytes, granted {}", kListenReceiveBuffer,
               granted);
  }
  co_return r;
}

net::awaitable<UdpOpenResult> ListenUdp(asio::ip::udp::endpoint ep) {
  auto r = co_await openUdp(ep);
  if (r.ec) log::Error("UDP local listen error: {}", r.ec);
  co_return r;
}

net::awaitable<void> UdpSocksLocal(std::shared_ptr<RunContext> ctx, asio::ip::udp::socket sock,
                                   std::string laddr, std::string server,
                                   std::shared_ptr<const core::Cipher> shadow, UdpLimits limits) {
  // The lookup may take as long as the system's resolver waits: a stop meanwhile must free the
  // port at once, so the socket's close is registered before it.
  auto pending = std::make_shared<asio::ip::udp::socket>(std::move(sock));
  ctx->watch([pending] {
    std::error_code ignored;
    pending->close(ignored);
  });
  auto srv = co_await net::ResolveUdp(server, false);
  if (ctx->done()) {  // stopped meanwhile: the answer is dropped, the socket already closed
    log::Warn("UdpSocksLocal: context done now, addr: {}", laddr);
    co_return;
  }
  if (srv.ec) {
    log::Error("UDP server address error: {}", srv.ec);
    std::error_code ignored;
    pending->close(ignored);
    co_return;
  }
  const net::UdpEndpoint srvAddr = srv.endpoints.front();
  auto relay =
      std::make_shared<UdpRelay>(std::move(*pending),
                                 std::make_unique<SocksClientRole>(
                                     laddr, server, srvAddr, shadow->NewPacketCodec(), ctx->runId),
                                 limits);
  ctx->watch([relay] { relay->closeListener(); });
  co_await relay->serve(ctx);
  log::Warn("UdpSocksLocal: context done now, addr: {}", laddr);
  relay->closeListener();
}

}  // namespace lp::ss
