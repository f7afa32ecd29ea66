#include "ss/conn.h"

#include <array>
#include <functional>
#include <vector>

#include "g/log.h"
#include "live/counted.h"
#include "net/asio.h"
#include "net/platform.h"
#include "net/socket_conn.h"
#include "ss/relay.h"
#include "ss/tag.h"

namespace lp::ss {
namespace {

using asio::ip::tcp;

std::string_view rawText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Holds a connection whose handshake granted a UDP association until the client goes away: the
// first read to return, with a byte, the end of the stream or any error (a cut connection keeps
// failing at once), ends it.
net::awaitable<void> holdForAssociation(net::StreamConn& c) {
  std::byte one[1];
  co_await c.readSome(one);
  log::Info("UDP Associate End.");
}

// Lists a granted UDP ASSOCIATE request while its connection is held; the associations made
// under it end when it goes.
class UdpRequestGuard {
 public:
  UdpRequestGuard(std::shared_ptr<UdpRequests> requests, const net::UdpEndpoint& from)
      : requests_(std::move(requests)), id_(requests_->add(from)) {}
  ~UdpRequestGuard() { requests_->remove(id_); }
  UdpRequestGuard(const UdpRequestGuard&) = delete;
  UdpRequestGuard& operator=(const UdpRequestGuard&) = delete;

 private:
  std::shared_ptr<UdpRequests> requests_;
  UdpRequests::Id id_;
};

// The server side beneath the cipher: says once when the first byte comes back from the server,
// the sign that the server answers (for the ready connections, ss/upstream.h). Until then each
// read passes through a coroutine that looks at its count; after, reads go straight through.
class FirstByte final : public net::StreamConn {
 public:
  FirstByte(std::unique_ptr<net::StreamConn> next, std::function<void()> onFirst)
      : next_(std::move(next)), onFirst_(std::move(onFirst)) {}

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override {
    if (seen_) return next_->readSome(out);
    return watch(next_->readSome(out));
  }
  net::awaitable<net::IoResult> readSomeInto(
      std::span<const std::span<std::byte>> pieces) override {
    if (seen_) return next_->readSomeInto(pieces);
    return watch(next_->readSomeInto(pieces));
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    return next_->writeAll(in);
  }
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override {
    return next_->writeAllOf(pieces);
  }
  net::awaitable<std::error_code> shutdownSend() override { return next_->shutdownSend(); }
  void cut() noexcept override { next_->cut(); }
  void close() noexcept override { next_->close(); }
  void abort() noexcept override { next_->abort(); }
  std::string localAddr() const override { return next_->localAddr(); }
  std::string remoteAddr() const override { return next_->remoteAddr(); }

 private:
  net::awaitable<net::IoResult> watch(net::awaitable<net::IoResult> read) {
    const net::IoResult r = co_await std::move(read);
    if (r.n > 0 && !seen_) {
      seen_ = true;
      onFirst_();
    }
    co_return r;
  }

  std::unique_ptr<net::StreamConn> next_;
  std::function<void()> onFirst_;
  bool seen_ = false;
};

// A client that resets while its upload waits on a server that takes nothing has no read pending
// to learn of it, so the relay would hold both connections as long as the server does. The
// reset shows as an error on the client's socket (where the platform can watch for one): that
// cuts the relay, and the error stands for the relay's. The watch starts when an upload write
// first has to wait: until then every client read is pending or about to be, and a watch would
// cost each of them a call to the reactor and the chance to read at once. The watch ends with the
// relay, however the relay ends, before the connections go.
struct EndsWatch {
  net::ErrorWatch& watch;
  ~EndsWatch() { watch.end(); }
};

}  // namespace

net::awaitable<void> handleConn(tcp::socket socket, std::string peer, getAddrFn getAddr,
                                std::shared_ptr<Upstream> server,
                                std::shared_ptr<const core::Cipher> shadow,
                                std::shared_ptr<Handshakes> handshakes,
                                std::chrono::steady_clock::duration halfOpenIdle,
                                std::uint64_t runId, DescriptorClaim claim,
                                std::shared_ptr<UdpRequests> udpRequests) {
  // No co_await sits in a condition or in the initializer of an object with a destructor here:
  // GCC 12 may destroy such temporaries twice.
  if (!net::acceptedSocketsInheritTuning()) net::tuneTcpSocket(socket);
  // The client is declared first, so the server side closes first.
  auto c = std::make_unique<net::TcpConn>(std::move(socket), std::move(peer));
  std::array<std::byte, socks::MaxAddrLen> buf;
  std::vector<std::byte> early;

  HandshakeGuard inHandshake(std::move(handshakes), *c, claim);
  socks::AddrResult target = co_await getAddr(*c, buf, early);
  inHandshake.leave();
  // Closed from the list (for its deadline or the cap) just as its handshake ended: its
  // descriptors have been given back, and it has no client left to serve.
  if (!claim) co_return;
  const socks::Addr& tgt = target.addr;
  const std::error_code err = target.ec;
  if (err == socks::InfoUDPAssociate) {
    claim.shrinkTo(1);  // no server connection will follow
    std::error_code ignored;
    const auto client = c->socket().remote_endpoint(ignored);
    const UdpRequestGuard request(std::move(udpRequests),
                                  UdpRequests::source(tgt.bytes(), client.address()));
    co_await holdForAssociation(*c);
    co_return;
  }
  if (err) {
    log::Error("failed to get target address: {}", err);
    co_return;
  }

  // From here on the client holds a CONNECT success reply: a failure ends its connection with a
  // reset, so that it cannot pass for an answer that was empty or complete.
  Dialed dialed = co_await server->take();
  if (dialed.ec) {
    log::Error("failed to connect to server {}: {}", server->server(), dialed.ec);
    c->abort();
    co_return;
  }
  // Counts the server side and lists the connection while it lives. Its entry holds the
  // client's address and the target as text, made once for the listing and the log line.
  auto toServer = std::make_unique<net::TcpConn>(std::move(dialed.socket));
  net::TcpConn& raw = *toServer;  // lives as long as rc, which owns it
  auto counted = live::countTcp(std::move(toServer), runId, *c, socks::String(tgt.bytes()));
  const live::TcpEntry& shown = counted->entry();  // lives as long as rc, which owns it
  auto rc = shadow->StreamConn(
      std::make_unique<FirstByte>(std::move(counted), [server] { server->serverAnswered(); }));

  // The first flight, in one write through the cipher: the salt or IV, the target, then what the
  // client sent with its request, as the relay would have sent it (chunks of at most 16383
  // bytes), so that it leaves as one segment.
  const std::array<std::span<const std::byte>, 2> flight{tgt.bytes(), early};
  const net::IoResult sent = co_await rc->writeAllOf(flight);
  if (sent.ec) {
    if (dialed.ready) server->readyUnanswered();
    log::Error("failed to send target address: {}", sent.ec);
    rc->abort();
    c->abort();
    co_return;
  }
  early = {};
  log::Info("proxy {} <-> {} <-> {}", shown.client, server->server(), shown.target);

  std::error_code clientError;
  auto watch = std::make_shared<net::ErrorWatch>(
      [&clientError, client = c.get(), server = rc.get()](std::error_code ec) {
        clientError = ec;
        client->cut();
        server->cut();
      });
  const EndsWatch endsWatch{*watch};
  raw.onFirstWriteWait([watch, client = c.get()] { net::watchForSocketError(*client, watch); });
  auto r = co_await relay(*rc, *c, halfOpenIdle);
  if (clientError) r.ec = clientError;
  // A ready connection that the server ended before a byte came back: the ready connections
  // stop after a few such in a row.
  if (dialed.ready && r.serverEndedFirst && shown.flow.bytes().down == 0) server->readyUnanswered();
  if (r.ec && !net::isTimeout(r.ec)) log::Error("relay error: {}", r.ec);
  if (r.ec) {
    // An end on an error (a reset, a failed chunk, a stream cut inside a chunk, the idle bound):
    // both ends see a reset rather than a clean end, so neither takes a cut-short stream for a
    // whole one. Clean ends were passed on as they came.
    rc->abort();
    c->abort();
  }
}

net::awaitable<socks::AddrResult> socksTarget(net::StreamConn& c, std::span<std::byte> buf,
                                              std::vector<std::byte>& early) {
  auto r = co_await socks::Handshake(c, buf, early);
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

}  // namespace lp::ss
