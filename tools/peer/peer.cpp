// The far end of the tunnel, for tests and benchmarks: reads the salt or IV of each stream, the
// tagged target and its tag, dials the target and relays both ways as the proxy does (a clean end
// of one direction is a half-close, an error end a reset); opens datagrams, sends their payload to
// the target and returns the replies with the replying address in front.
//
//   localproxy_peer --method M --password P [--listen 127.0.0.1:0] [--tag token|uid|none]
//                   [--sdk-key TEXT] [--quiet]
//
// Prints "listening PORT" once, then one line per stream or association for tests to read:
//   tcp target=HOST:PORT type=T token=JSON | uid=N
//   udp target=HOST:PORT
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/cipher.h"
#include "g/crypt.h"
#include "net/asio.h"
#include "net/resolve.h"
#include "net/socket_conn.h"
#include "socks/socks.h"
#include "ss/tcp.h"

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

// The server socket, shared: one reader, and a writer per association. Each association wraps one
// of these in the cipher, so every association seals into a buffer of its own (a wrapper allows one
// writer at a time).
class SharedSocket final : public net::PacketConn {
 public:
  explicit SharedSocket(std::shared_ptr<net::PacketConn> s) : s_(std::move(s)) {}
  net::awaitable<net::PacketResult> readFrom(std::span<std::byte> b) override {
    co_return co_await s_->readFrom(b);
  }
  net::awaitable<net::IoResult> writeTo(std::span<const std::byte> b,
                                        const net::UdpEndpoint& to) override {
    co_return co_await s_->writeTo(b, to);
  }
  void cut() noexcept override {}
  void close() noexcept override {}
  net::UdpEndpoint localAddr() const override { return s_->localAddr(); }

 private:
  std::shared_ptr<net::PacketConn> s_;
};

struct Association {
  std::shared_ptr<net::UdpConn> out;  // towards the targets
};

// Replies from targets go back to the client, sealed, with the replying address in front.
net::awaitable<void> returnReplies(std::shared_ptr<net::UdpConn> out,
                                   std::shared_ptr<net::PacketConn> raw, udp::endpoint client) {
  auto server = cipher->PacketConn(std::make_unique<SharedSocket>(std::move(raw)));
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await out->readFrom(std::span(buf).subspan(19));
    if (r.ec) co_return;
    const auto a = socks::ParseAddr(net::endpointText(r.from));
    std::memcpy(buf.data() + 19 - a.size(), a.data(), a.size());
    co_await server->writeTo(std::span(buf).subspan(19 - a.size(), a.size() + r.n), client);
  }
}

net::awaitable<void> udpLoop(std::shared_ptr<net::PacketConn> server,
                             std::shared_ptr<net::PacketConn> raw) {
  auto ex = co_await asio::this_coro::executor;
  std::map<std::string, Association> assocs;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await server->readFrom(buf);
    if (r.ec) continue;
    const auto datagram = std::span<const std::byte>(buf.data(), r.n);
    const auto addr = socks::SplitAddr(datagram);
    if (addr.empty()) continue;
    const std::string target = socks::String(addr);
    auto& a = assocs[net::endpointText(r.from)];
    if (!a.out) {
      udp::socket s(ex);
      s.open(udp::v4());
      s.bind(udp::endpoint(udp::v4(), 0));
      a.out = std::make_shared<net::UdpConn>(std::move(s));
      asio::co_spawn(ex, returnReplies(a.out, raw, r.from), asio::detached);
    }
    say(fmt::format("udp target={}", target));
    auto resolved = co_await net::ResolveUdp(target, false);
    if (resolved.ec) continue;
    co_await a.out->writeTo(datagram.subspan(addr.size()), resolved.endpoints.front());
  }
}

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
  }
  auto picked = core::PickCipher(opts.method, {}, opts.password);
  if (picked.ec) {
    std::fprintf(stderr, "cipher: %s\n", picked.ec.message().c_str());
    return 2;
  }
  cipher = picked.cipher;

  asio::io_context io(1);
  net::HostPort hp;
  if (net::SplitHostPort(opts.listen, hp)) {
    std::fprintf(stderr, "bad --listen\n");
    return 2;
  }
  const auto addr = asio::ip::make_address(hp.host.empty() ? "127.0.0.1" : hp.host);
  tcp::acceptor acceptor(io, tcp::endpoint(addr, hp.port));
  const auto port = acceptor.local_endpoint().port();
  udp::socket us(io, udp::endpoint(addr, port));
  // One reader opens what arrives; replies go out through per-association wrappers.
  auto raw = std::make_shared<net::UdpConn>(std::move(us));
  auto server =
      std::shared_ptr<net::PacketConn>(cipher->PacketConn(std::make_unique<SharedSocket>(raw)));

  asio::co_spawn(io, acceptLoop(std::move(acceptor)), asio::detached);
  asio::co_spawn(io, udpLoop(server, raw), asio::detached);
  const bool quiet = opts.quiet;
  opts.quiet = false;
  say(fmt::format("listening {}", port));
  opts.quiet = quiet;
  io.run();
}
