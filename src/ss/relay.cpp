#include "ss/relay.h"

#include <exception>

#include <asio/steady_timer.hpp>

#include "net/asio.h"

namespace lp::ss {
namespace {

using Clock = IdleClock::Clock;

class SteadyIdleClock final : public IdleClock {
 public:
  Clock::time_point now() const noexcept override { return Clock::now(); }
  net::awaitable<void> waitUntil(asio::steady_timer& t, Clock::time_point at) override {
    t.expires_at(at);
    co_await t.async_wait(net::useTuple);
  }
};

// The client connection as the relay sees it: every operation notes when it begins. An operation
// begins as soon as the one before it has ended, so the last note is when a byte last moved to or
// from the client, and both directions pass through the client. The calls are handed on without a
// coroutine frame of their own, so the bulk copies cost what they did.
class Noted final : public net::StreamConn {
 public:
  Noted(net::StreamConn& c, const IdleClock& clock) : c_(c), clock_(clock), last_(clock.now()) {}
  Clock::time_point last() const noexcept { return last_; }

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override {
    last_ = clock_.now();
    return c_.readSome(out);
  }
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override {
    last_ = clock_.now();
    return c_.writeAll(in);
  }
  net::awaitable<net::IoResult> readSomeInto(
      std::span<const std::span<std::byte>> pieces) override {
    last_ = clock_.now();
    return c_.readSomeInto(pieces);
  }
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override {
    last_ = clock_.now();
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
  const IdleClock& clock_;
  Clock::time_point last_;
};

struct RelayState {
  RelayState(const asio::any_io_executor& ex, Clock::duration i, IdleClock& c)
      : timer(ex), idle(i), clock(c) {}
  asio::steady_timer timer;  // the half-open watch
  Clock::duration idle;
  IdleClock& clock;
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
    co_await st.clock.waitUntil(st.timer, client.last() + st.idle);
    if (st.ended == 2 || st.failed) break;
    if (st.clock.now() >= client.last() + st.idle) {
      st.failed = true;
      client.cut();
      server.cut();
      break;
    }
  }
  co_return r;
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

IdleClock& steadyIdleClock() noexcept {
  static SteadyIdleClock clock;
  return clock;
}

net::awaitable<RelayResult> relay(net::StreamConn& left, net::StreamConn& right,
                                  std::chrono::steady_clock::duration halfOpenIdle,
                                  IdleClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  Noted client(right, clock);
  RelayState st(ex, halfOpenIdle, clock);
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
