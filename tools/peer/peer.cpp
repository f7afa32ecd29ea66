// The far end of the tunnel, for tests and benchmarks: reads the salt or IV of each stream, the
// tagged target and its tag, dials the target and relays both ways as the proxy does (a clean end
// of one direction is a half-close, an error end a reset); opens datagrams, sends their payload to
// the target and returns the replies with the replying address in front.
//
//   localproxy_peer --method M --password P [--listen 127.0.0.1:0] [--tag token|uid|none]
//                   [--sdk-key TEXT] [--quiet 1] [--udp-bind IPV4]
//
// --udp-bind: the address the associations' sockets are bound to (default all interfaces). On a
// loopback address of their own (127.0.0.2) they may take the port numbers that sockets bound to
// 127.0.0.1 hold: a benchmark with tens of thousands of sockets on one machine runs out of
// ephemeral ports otherwise.
//
// Prints "listening PORT" once, then one line per stream, and per association each time its target
// changes, for tests to read:
//   tcp target=HOST:PORT type=T token=JSON | uid=N
//   udp target=HOST:PORT
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/cipher.h"
#include "g/crypt.h"
#include "net/asio.h"
#include "net/platform.h"
#include "net/resolve.h"
#include "net/socket_conn.h"
#include "socks/socks.h"
#include "ss/tcp.h"
#include "ss/udp.h"
#include "ss/udp_relay.h"

namespace {

using namespace lp;
using asio::ip::tcp;
using asio::ip::udp;

struct Options {
  std::string method = "AEAD_AES_128_GCM";
  std::string password;
  std::string listen = "127.0.0.1:0";
  std::string tag = "token";
  std::string sdkKey = "7e1c94d0a3b85f26c0d47e9a12b3f805";
  bool quiet = false;
  std::string udpBind = "0.0.0.0";
};

Options opts;
std::shared_ptr<const core::Cipher> cipher;

void say(const std::string& line) {
  if (opts.quiet) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads the (possibly tagged) target at the head of the stream; returns "" on failure.
net::awaitable<std::string> readTarget(net::StreamConn& c, std::string& tagText, int& type) {
  std::array<std::byte, 300> buf{};
  if ((co_await net::readFull(c, std::span(buf).first(1))).ec) co_return "";
  type = static_cast<int>(buf[0]);
  const int plain = type % 10;
  std::size_t len = 0;
  if (plain == 1) {
    len = 7;
  } else if (plain == 4) {
    len = 19;
  } else if (plain == 3) {
    if ((co_await net::readFull(c, std::span(buf).subspan(1, 1))).ec) co_return "";
    len = static_cast<std::size_t>(buf[1]) + 4;
  } else {
    co_return "";
  }
  const std::size_t have = plain == 3 ? 2 : 1;
  if ((co_await net::readFull(c, std::span(buf).subspan(have, len - have))).ec) co_return "";
  std::string target = socks::String(std::span(buf).first(len));
  if (type >= 10) {
    if (opts.tag == "uid") {
      std::array<std::byte, 8> le{};
      if ((co_await net::readFull(c, le)).ec) co_return "";
      std::uint64_t uid = 0;
      for (int i = 7; i >= 0; --i)
        uid = (uid << 8) | static_cast<std::uint64_t>(le[static_cast<std::size_t>(i)]);
      tagText = fmt::format("uid={}", uid);
    } else if (opts.tag == "token") {
      std::array<std::byte, 3> head{};
      if ((co_await net::readFull(c, head)).ec || head[0] != std::byte{1}) co_return "";
      const std::size_t n =
          (static_cast<std::size_t>(head[1]) << 8) | static_cast<std::size_t>(head[2]);
      std::string sealed(n, '\0');
      if ((co_await net::readFull(c, std::as_writable_bytes(std::span(sealed)))).ec) co_return "";
      const auto key = core::GetCryptKey(opts.sdkKey);
      const auto opened = g::Decrypt(key, sealed);
      tagText = opened.ec ? "token-error=" + opened.ec.message() : "token=" + opened.text;
    }
  }
  co_return target;
}

net::awaitable<void> serveStream(tcp::socket sock) {
  net::tuneTcpSocket(sock);
  auto c = cipher->StreamConn(std::make_unique<net::TcpConn>(std::move(sock)));
  std::string tag;
  int type = 0;
  const std::string target = co_await readTarget(*c, tag, type);
  if (target.empty()) co_return;
  say(fmt::format("tcp target={} type={} {}", target, type, tag));

  auto resolved = co_await net::ResolveTcp(target, false);
  if (resolved.ec) co_return;
  tcp::socket out(co_await asio::this_coro::executor);
  auto [ec] = co_await out.async_connect(resolved.endpoints.front(), net::useTuple);
  if (ec) co_return;
  net::tuneTcpSocket(out);
  net::TcpConn t(std::move(out));
  // Half-closes pass through as the proxy passes them; an end on an error resets both sides.
  const auto r = co_await ss::relay(*c, t);
  if (r.ec) {
    t.abort();
    c->abort();
  }
}

net::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::useTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serveStream(std::move(sock)), asio::detached);
  }
}

// The far end's datagram role: a datagram from the tunnel is opened, its target address read, and
// its payload sent on to the target from the client's association; what a target returns goes
// back sealed, with the target's address in front. Each association keeps the last target it
// resolved, so a client that talks to one target is resolved once.
struct TargetCache final : ss::AssociationState {
  std::vector<std::byte> addr;  // the target as sent, its SOCKS address bytes
  udp::endpoint to;
};

class remoteServerRole final : public ss::UdpRole {
 public:
  remoteServerRole(std::unique_ptr<net::PacketCodec> codec, asio::ip::address_v4 bindTo)
      : codec_(std::move(codec)), bindTo_(bindTo) {}

  udp::endpoint local() const override { return {bindTo_, 0}; }

  bool admit(ss::RelayDatagram& d) override {
    if (codec_->open({d.at, d.n})) return false;
    const auto plain = std::span<const std::byte>(d.at + codec_->prefix(),
                                                  d.n - codec_->prefix() - codec_->suffix());
    target_ = socks::SplitAddr(plain);
    if (target_.empty()) return false;
    d.out = plain.subspan(target_.size());
    return true;
  }

  bool outbound(ss::RelayDatagram& d, ss::UdpAssociation& a, bool) override {
    if (!a.state) a.state = std::make_unique<TargetCache>();
    auto& cache = static_cast<TargetCache&>(*a.state);
    if (!std::ranges::equal(cache.addr, target_)) {
      const auto to = resolve(target_);
      if (!to) return false;
      cache.addr.assign(target_.begin(), target_.end());
      cache.to = *to;
      say(fmt::format("udp target={}", socks::String(target_)));
    }
    d.to = cache.to;
    return true;
  }

  bool inbound(ss::RelayDatagram& d, ss::UdpAssociation&) override {
    // The replying address goes in front as a SOCKS address, then the salt or IV.
    std::byte* head = d.at;
    const auto port = d.from.port();
    const auto ip = d.from.address();
    const auto put = [&](std::span<const unsigned char> bytes, std::uint8_t type) {
      head -= 3 + bytes.size();
      head[0] = std::byte{type};
      std::memcpy(head + 1, bytes.data(), bytes.size());
      head[1 + bytes.size()] = static_cast<std::byte>(port >> 8);
      head[2 + bytes.size()] = static_cast<std::byte>(port & 0xff);
    };
    if (ip.is_v4()) {
      put(ip.to_v4().to_bytes(), socks::AtypIPv4);
    } else if (ip.to_v6().is_v4_mapped()) {
      put(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes(), socks::AtypIPv4);
    } else {
      put(ip.to_v6().to_bytes(), socks::AtypIPv6);
    }
    const std::size_t body = static_cast<std::size_t>(d.at - head) + d.n;
    const std::span<std::byte> wire(head - codec_->prefix(),
                                    codec_->prefix() + body + codec_->suffix());
    if (codec_->seal(wire)) return false;
    d.out = wire;
    return true;
  }

 private:
  // IP targets need no resolver; a name is resolved here, on the spot (this is a test tool).
  static std::optional<udp::endpoint> resolve(std::span<const std::byte> addr) {
    const auto port =
        static_cast<unsigned short>((static_cast<unsigned>(addr[addr.size() - 2]) << 8) |
                                    static_cast<unsigned>(addr[addr.size() - 1]));
    switch (static_cast<std::uint8_t>(addr[0])) {
      case socks::AtypIPv4: {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), addr.data() + 1, 4);
        return udp::endpoint(asio::ip::address_v4(b), port);
      }
      case socks::AtypIPv6: {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), addr.data() + 1, 16);
        const asio::ip::address_v6 v6(b);
        if (!v6.is_v4_mapped()) return std::nullopt;  // the association's socket is IPv4
        return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), port);
      }
      default: {
        asio::io_context io;
        udp::resolver r(io);
        std::error_code ec;
        const std::string host(reinterpret_cast<const char*>(addr.data()) + 2,
                               static_cast<std::size_t>(addr[1]));
        for (const auto& e : r.resolve(udp::v4(), host, std::to_string(port), ec))
          return e.endpoint();
        return std::nullopt;
      }
    }
  }

  std::unique_ptr<net::PacketCodec> codec_;
  asio::ip::address_v4 bindTo_;
  std::span<const std::byte> target_;  // of the datagram between admit and outbound
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--method")
      opts.method = v;
    else if (k == "--password")
      opts.password = v;
    else if (k == "--listen")
      opts.listen = v;
    else if (k == "--tag")
      opts.tag = v;
    else if (k == "--sdk-key")
      opts.sdkKey = v;
    else if (k == "--quiet")
      opts.quiet = v == "1";
    else if (k == "--udp-bind")
      opts.udpBind = v;
  }
  auto picked = core::PickCipher(opts.method, {}, opts.password);
  if (picked.ec) {
    std::fprintf(stderr, "cipher: %s\n", picked.ec.message().c_str());
    return 2;
  }
  cipher = picked.cipher;
  // A socket per association: many clients need more descriptors than the default soft limit.
  net::raiseOpenFileLimit();

  asio::io_context io(1);
  net::HostPort hp;
  if (net::SplitHostPort(opts.listen, hp)) {
    std::fprintf(stderr, "bad --listen\n");
    return 2;
  }
  const auto addr = asio::ip::make_address(hp.host.empty() ? "127.0.0.1" : hp.host);
  // TCP and UDP share one port number. With port 0 the number comes from the TCP side, and a UDP
  // socket elsewhere on the machine may already hold it: then take another number.
  tcp::acceptor acceptor(io);
  udp::socket us(io);
  std::error_code bindError;
  for (int attempt = 0; attempt < 50; ++attempt) {
    acceptor = tcp::acceptor(io, tcp::endpoint(addr, hp.port));
    us = udp::socket(io);
    us.open(addr.is_v6() ? udp::v6() : udp::v4());
    us.bind(udp::endpoint(addr, acceptor.local_endpoint().port()), bindError);
    if (!bindError || hp.port != 0) break;
  }
  if (bindError) {
    std::fprintf(stderr, "udp bind: %s\n", bindError.message().c_str());
    return 1;
  }
  const auto port = acceptor.local_endpoint().port();
  // A burst of new associations waits here while the peer opens their sockets.
  net::setReceiveBuffer(us.native_handle(), ss::kListenReceiveBuffer);
  auto relay = std::make_shared<ss::UdpRelay>(
      std::move(us),
      std::make_unique<remoteServerRole>(cipher->NewPacketCodec(),
                                         asio::ip::make_address_v4(opts.udpBind)),
      ss::defaultUdpLimits());

  asio::co_spawn(io, acceptLoop(std::move(acceptor)), asio::detached);
  asio::co_spawn(io, relay->serve(std::make_shared<ss::RunContext>()), asio::detached);
  const bool quiet = opts.quiet;
  opts.quiet = false;
  say(fmt::format("listening {}", port));
  opts.quiet = quiet;
  io.run();
}
