// road_delay: a wide-area link on loopback, for the road benchmark's WAN runs. One thread, Asio
// coroutines.
//
//   road_delay --upstream 127.0.0.1:PORT [--listen 127.0.0.1:0] [--delay-ms 20] [--max-seconds S]
//
// Prints "listening PORT" once. Every accepted connection is forwarded to --upstream, both ways,
// each byte released to the other side no earlier than --delay-ms after it was read (order kept,
// TCP_NODELAY on both sides). The first bytes of a new connection also wait for the handshake
// that loopback completes at once: bytes the client sends at time t leave toward upstream at
// max(t, accepted + round trip) + delay. A connection accepted long before its first byte (one
// the client keeps ready) pays no handshake, a fresh one pays it. Only the client's side is
// emulated so: that is the handshake the client waits for.
// A clean end of one direction passes on as a half-close after the bytes before it; an error
// resets both sides.
// One line on stderr per accepted and per closed connection, with the totals so far:
//   conn accepted=A open=O silent=S
// silent: connections closed that never carried a byte either way, so a run can tell what the far
// end saw over an idle spell. The last line is printed again on SIGTERM/SIGINT, which end it, as
// does --max-seconds (default 3600) whatever happens.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "net/asio.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using lp::net::useTuple;

// A direction holds at most this much read and not yet released; the reader waits beyond it, as
// a window would stop the sender.
constexpr std::size_t kMaxQueued = 4u << 20;
constexpr std::size_t kReadSize = 64u << 10;

struct Totals {
  unsigned long long accepted = 0, open = 0, silent = 0;

  void print() const {
    std::fprintf(stderr, "conn accepted=%llu open=%llu silent=%llu\n", accepted, open, silent);
    std::fflush(stderr);
  }
};

enum class End { None, Eof, Error };

// Bytes in flight: released to the other side at `due`; an end travels in order with them.
struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
  End end = End::None;
};

// One direction of a connection: a reader that timestamps what arrives, a writer that releases
// it when due. Both run on the one io thread, so the queue needs no lock; timers set to the far
// future stand in for condition variables and are cancelled to wake their waiter.
struct Pipe {
  Pipe(tcp::socket& from, tcp::socket& to, Clock::time_point hold)
      : from_(from), to_(to), hold_(hold), data_(from.get_executor()), room_(from.get_executor()) {
    data_.expires_at(Clock::time_point::max());
    room_.expires_at(Clock::time_point::max());
  }

  tcp::socket& from_;
  tcp::socket& to_;
  Clock::time_point hold_;  // nothing leaves before this (the handshake), then the delay applies
  std::deque<Chunk> queue_;
  std::size_t queued_ = 0;
  std::uint64_t moved_ = 0;
  asio::steady_timer data_, room_;
};

class Link {
 public:
  Link(tcp::socket client, tcp::socket upstream, Clock::duration delay, Clock::time_point accepted)
      : client_(std::move(client)),
        upstream_(std::move(upstream)),
        delay_(delay),
        up_(client_, upstream_, accepted + 2 * delay),
        down_(upstream_, client_, accepted) {}

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, reader(up_), asio::experimental::deferred),
        asio::co_spawn(ex, writer(up_), asio::experimental::deferred),
        asio::co_spawn(ex, reader(down_), asio::experimental::deferred),
        asio::co_spawn(ex, writer(down_), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  bool carried() const { return up_.moved_ + down_.moved_ > 0; }

 private:
  asio::awaitable<void> reader(Pipe& p) {
    for (;;) {
      while (p.queued_ >= kMaxQueued && !reset_) co_await p.room_.async_wait(useTuple);
      if (reset_) co_return;
      std::vector<char> buf(kReadSize);
      auto [ec, n] = co_await p.from_.async_read_some(asio::buffer(buf), useTuple);
      const auto due = std::max(Clock::now(), p.hold_) + delay_;
      buf.resize(n);
      p.moved_ += n;
      p.queued_ += n;
      const End end = !ec ? End::None : ec == asio::error::eof ? End::Eof : End::Error;
      p.queue_.push_back(Chunk{due, std::move(buf), end});
      p.data_.cancel();
      if (ec) co_return;
    }
  }

  asio::awaitable<void> writer(Pipe& p) {
    asio::steady_timer due(p.to_.get_executor());
    for (;;) {
      while (p.queue_.empty() && !reset_) {
        p.data_.expires_at(Clock::time_point::max());
        co_await p.data_.async_wait(useTuple);
      }
      if (reset_) co_return;
      due.expires_at(p.queue_.front().due);
      co_await due.async_wait(useTuple);
      if (reset_) co_return;
      Chunk c = std::move(p.queue_.front());
      p.queue_.pop_front();
      if (!c.bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(p.to_, asio::buffer(c.bytes), useTuple);
        if (ec) c.end = End::Error;
      }
      p.queued_ -= c.bytes.size();
      p.room_.cancel();
      if (c.end == End::Eof) {
        std::error_code ignored;
        p.to_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (c.end == End::Error) {
        resetBoth();
        co_return;
      }
    }
  }

  // An error on either side ends both with a reset (a zero linger makes close send RST) and wakes
  // every waiter of both directions.
  void resetBoth() {
    if (reset_) return;
    reset_ = true;
    std::error_code ignored;
    for (tcp::socket* s : {&client_, &upstream_}) {
      s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
    for (Pipe* p : {&up_, &down_}) {
      p->data_.cancel();
      p->room_.cancel();
    }
  }

  // The client is declared first, so the upstream side closes first.
  tcp::socket client_;
  tcp::socket upstream_;
  Clock::duration delay_;
  bool reset_ = false;
  Pipe up_, down_;
};

asio::awaitable<void> serveClient(tcp::socket client, tcp::endpoint upstream, Clock::duration delay,
                                  Totals& totals) {
  const auto accepted = Clock::now();
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  tcp::socket out(client.get_executor());
  auto [ec] = co_await out.async_connect(upstream, useTuple);
  bool carried = false;
  if (!ec) {
    out.set_option(tcp::no_delay(true), ignored);
    Link link(std::move(client), std::move(out), delay, accepted);
    co_await link.run();
    carried = link.carried();
  } else {
    std::fprintf(stderr, "upstream connect: %s\n", ec.message().c_str());
    client.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  --totals.open;
  totals.silent += !carried;
  totals.print();
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, tcp::endpoint upstream,
                                 Clock::duration delay, Totals& totals) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(useTuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, most likely: back off so the loop cannot spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(useTuple);
      continue;
    }
    ++totals.accepted;
    ++totals.open;
    totals.print();
    asio::co_spawn(acceptor.get_executor(), serveClient(std::move(sock), upstream, delay, totals),
                   asio::detached);
  }
}

std::optional<tcp::endpoint> parseEndpoint(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(hostPort.substr(0, colon), ec);
  const int port = std::atoi(hostPort.c_str() + colon + 1);
  if (ec || port < 0 || port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", upstreamText;
  double delayMs = 20, maxSeconds = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--listen") {
      listen = argv[i + 1];
    } else if (k == "--upstream") {
      upstreamText = argv[i + 1];
    } else if (k == "--delay-ms") {
      delayMs = std::atof(argv[i + 1]);
    } else if (k == "--max-seconds") {
      maxSeconds = std::atof(argv[i + 1]);
    } else {
      upstreamText.clear();
      break;
    }
  }
  const auto at = parseEndpoint(listen);
  const auto upstream = parseEndpoint(upstreamText);
  if (!at || !upstream || upstream->port() == 0 || delayMs < 0 || delayMs > 10000) {
    std::fprintf(stderr,
                 "usage: %s --upstream 127.0.0.1:PORT [--listen 127.0.0.1:PORT] [--delay-ms MS] "
                 "[--max-seconds S]\n",
                 argv[0]);
    return 2;
  }
  const auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(delayMs));

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(at->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*at, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "listen %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("listening %d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  Totals totals;
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const std::error_code&, int) {
    totals.print();
    io.stop();
  });
  asio::steady_timer limit(
      io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxSeconds)));
  limit.async_wait([&](const std::error_code& e) {
    if (!e) io.stop();
  });
  asio::co_spawn(io, acceptLoop(std::move(acceptor), *upstream, delay, totals), asio::detached);
  io.run();
  return 0;
}
