#include "ss/tcp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "g/log.h"
#include "live/counted.h"
#include "net/asio.h"
#include "net/platform.h"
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

using Clock = std::chrono::steady_clock;

// The connections of one listener that are still in their SOCKS handshake, oldest first. Each is
// closed when its deadline passes, or when one more would go beyond the cap; one timer serves
// them all. Closing frees the descriptor at once, and its claim with it; the handshake then fails
// with the timeout.
class Handshakes : public std::enable_shared_from_this<Handshakes> {
 public:
  struct Entry {
    net::TcpConn* conn;
    DescriptorClaim* claim;
    Clock::time_point deadline;
    bool* listed;  // the guard's flag, cleared when the entry is closed from here
  };
  using Iterator = std::list<Entry>::iterator;

  Handshakes(const asio::any_io_executor& ex, Clock::duration deadline, std::size_t cap)
      : timer_(ex), deadline_(deadline), cap_(std::max<std::size_t>(cap, 1)) {}

  // Closes the oldest when the list is full, so that one more fits.
  void makeRoom() {
    if (list_.size() >= cap_) closeOldest();
  }

  Iterator add(net::TcpConn& c, DescriptorClaim& claim, bool* listed) {
    makeRoom();
    list_.push_back({&c, &claim, Clock::now() + deadline_, listed});
    if (!sweeping_) {
      sweeping_ = true;
      asio::co_spawn(timer_.get_executor(), sweep(shared_from_this()), asio::detached);
    }
    return std::prev(list_.end());
  }
  void remove(Iterator it) {
    list_.erase(it);
    if (list_.empty()) timer_.cancel();  // the sweep ends now rather than at a stale deadline
  }

 private:
  void closeOldest() {
    const Entry e = list_.front();
    list_.pop_front();
    *e.listed = false;
    e.conn->cut();
    e.conn->close();
    e.claim->release();
  }

  // Runs while the list has entries (self keeps the list alive meanwhile); the entries'
  // deadlines come in the list's order.
  net::awaitable<void> sweep([[maybe_unused]] std::shared_ptr<Handshakes> self) {
    while (!list_.empty()) {
      timer_.expires_at(list_.front().deadline);
      co_await timer_.async_wait(net::useTuple);
      const auto now = Clock::now();
      while (!list_.empty() && list_.front().deadline <= now) closeOldest();
    }
    sweeping_ = false;
  }

  std::list<Entry> list_;
  asio::steady_timer timer_;
  Clock::duration deadline_;
  std::size_t cap_;
  bool sweeping_ = false;
};

// Lists a connection in its listener's handshakes for as long as it lives or until leave().
class HandshakeGuard {
 public:
  HandshakeGuard(std::shared_ptr<Handshakes> hs, net::TcpConn& c, DescriptorClaim& claim)
      : hs_(std::move(hs)) {
    it_ = hs_->add(c, claim, &listed_);
    listed_ = true;
  }
  ~HandshakeGuard() { leave(); }
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  void leave() {
    if (listed_) hs_->remove(it_);
    listed_ = false;
  }

 private:
  std::shared_ptr<Handshakes> hs_;
  Handshakes::Iterator it_;
  bool listed_ = false;
};

// The client connection as the relay sees it: every operation notes when it begins. An operation
// begins as soon as the one before it has ended, so the last note is when a byte last moved to or
// from the client, and both directions pass through the client. The calls are handed on without a
// coroutine frame of their own, so the bulk copies cost what they did.
class Noted final : public net::StreamConn {
 public:
  explicit Noted(net::StreamConn& c) : c_(c) {}
  Clock::time_point last() const noexcept { return last_; }

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override {
    last_ = Clock::now();
    return c_.readSome(out);
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    last_ = Clock::now();
    return c_.writeAll(in);
  }
  net::awaitable<net::IoResult> readSomeInto(
      std::span<const std::span<std::byte>> pieces) override {
    last_ = Clock::now();
    return c_.readSomeInto(pieces);
  }
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override {
    last_ = Clock::now();
    return c_.writeAllOf(pieces);
  }
  net::awaitable<std::error_code> shutdownSend() override { return c_.shutdownSend(); }
  void cut() noexcept override { c_.cut(); }
  void close() noexcept override { c_.close(); }
  void abort() noexcept override { c_.abort(); }
  std::string localAddr() const override { return c_.localAddr(); }
  std::string remoteAddr() const override { return c_.remoteAddr(); }

 private:
  net::StreamConn& c_;
  Clock::time_point last_ = Clock::now();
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

struct RelayState {
  RelayState(const asio::any_io_executor& ex, Clock::duration i) : timer(ex), idle(i) {}
  asio::steady_timer timer;  // the half-open watch
  Clock::duration idle;
  int ended = 0;        // directions that ended cleanly
  bool failed = false;  // both connections are cut
  bool serverEndedFirst = false;
};

// The end of one direction, whose copy gave r. A clean end becomes a shutdown of the sending side
// towards `to`; the direction that ended first then watches the connection until the other ends
// or nothing has moved for the idle bound. An error, or that bound, cuts both at once.
net::awaitable<net::CopyResult> endDirection(net::CopyResult r, net::StreamConn& to,
                                             net::StreamConn& server, Noted& client,
                                             RelayState& st) {
  if (!r.ec && !st.failed) r.ec = co_await to.shutdownSend();
  if (r.ec || st.failed) {
    st.failed = true;
    client.cut();
    server.cut();
    st.timer.cancel();
    co_return r;
  }
  if (++st.ended == 2) {
    st.timer.cancel();
    co_return r;
  }
  for (;;) {
    st.timer.expires_at(client.last() + st.idle);
    co_await st.timer.async_wait(net::useTuple);
    if (st.ended == 2 || st.failed) break;
    if (Clock::now() >= client.last() + st.idle) {
      st.failed = true;
      client.cut();
      server.cut();
      break;
    }
  }
  co_return r;
}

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

net::awaitable<void> handleConn(tcp::socket socket, std::string peer, getAddrFn getAddr,
                                std::shared_ptr<Upstream> server,
                                std::shared_ptr<const core::Cipher> shadow,
                                std::shared_ptr<Handshakes> handshakes,
                                Clock::duration halfOpenIdle, std::uint64_t runId,
                                DescriptorClaim claim, std::shared_ptr<UdpRequests> udpRequests) {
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

  // The first flight, in one write: the salt or IV, the target, then what the client sent with
  // its request, as the relay would have sent it (chunks of at most 16383 bytes).
  raw.holdWrites();
  net::IoResult sent = co_await rc->writeAll(tgt.bytes());
  if (!sent.ec && !early.empty()) sent = co_await rc->writeAll(early);
  if (!sent.ec) sent = co_await raw.releaseWrites();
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

net::awaitable<net::CopyResult> upstream(net::StreamConn& server, Noted& client, RelayState& st) {
  auto r = co_await server.readFrom(client);
  co_return co_await endDirection(r, server, server, client, st);
}

net::awaitable<net::CopyResult> downstream(net::StreamConn& server, Noted& client, RelayState& st) {
  auto r = co_await server.writeTo(client);
  if (st.ended == 0 && !st.failed && !net::isTimeout(r.ec)) st.serverEndedFirst = true;
  co_return co_await endDirection(r, client, server, client, st);
}

}  // namespace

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
    asio::co_spawn(
        ex,
        handleConn(std::move(sock), net::endpointText(peer), getAddr, server, shadow, handshakes,
                   limits.halfOpenIdle, ctx->runId, std::move(claim), ctx->udpRequests),
        log::logFailureOf("connection task"));
  }
  log::Warn("TcpLocal: context done now, addr: {}", addr);
  std::error_code ignored;
  acceptor->close(ignored);
}

net::awaitable<RelayResult> relay(net::StreamConn& left, net::StreamConn& right,
                                  std::chrono::steady_clock::duration halfOpenIdle) {
  auto ex = co_await asio::this_coro::executor;
  Noted client(right);
  RelayState st(ex, halfOpenIdle);
  auto [order, e1, down, e2, up] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, downstream(left, client, st), asio::experimental::deferred),
          asio::co_spawn(ex, upstream(left, client, st), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  co_return RelayResult{up.n, down.n, up.ec ? up.ec : down.ec, st.serverEndedFirst};
}

}  // namespace lp::ss
