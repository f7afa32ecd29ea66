// The road to the server of one run: where the server is (resolved once) and a few connections to
// it that are already open and unused, so a new client connection skips TCP's handshake with a
// server that may be a long way off.
//
// While client connections are being made, up to `spare` ready connections are kept: each one
// handed out is replaced at once. Nothing is sent on a ready connection, so a connection used
// later carries exactly the bytes a freshly dialled one would. One that has waited `idle` unused
// is closed and not replaced, so an idle proxy holds none and opens none; the first connection
// after an idle spell dials as before. A ready connection that the server has closed (or written
// to) is never handed out. Ready connections are made only after the server has answered (a
// ready one was taken, or a dial worked), so a server that is down costs one attempt per client
// connection. A server that takes connections but ends them unanswered (it resets or closes
// every one, even those that wait unused) would cost a full set of ready connections per client
// connection on top of the client's own: after kReadyFailuresInARow ready connections in a row
// ended so (or were found ended when taken), none is made until a connection is answered again, and
// take() dials on demand meanwhile. Each ready connection, and each dial that would become one,
// counts one descriptor against the descriptor budget until a client takes it over; none is made
// that does not fit. close() ends the spares and the dials that would become spares.
//
// Lives on the io thread, like everything of the run; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "net/stream_conn.h"
#include "ss/descriptors.h"

namespace lp::ss {

// The ready connections kept by default: as many as a browser opens to one site at once, so a
// page's first connections all find one (measured with bench/road's WAN page run; the sizing runs
// are in bench/RESULTS.md).
inline constexpr std::size_t kDefaultSpareConns = 6;
inline constexpr std::size_t kMaxSpareConns = 16;
// How long a ready connection may wait unused. Servers drop a connection that has sent nothing
// after 30 s or more (and a middlebox may forget one after a minute); ten seconds is well inside
// both, and long enough to carry the connections of one page to the next click.
inline constexpr std::chrono::seconds kSpareIdle{10};
// Ready connections that the server ended unanswered, one after another, before no more are made.
// One or two can be a target the server could not reach; three in a row is the server.
inline constexpr std::size_t kReadyFailuresInARow = 3;

struct UpstreamOptions {
  std::size_t spare = kDefaultSpareConns;  // 0 turns ready connections off
  std::chrono::steady_clock::duration idle = kSpareIdle;
  // What ready connections count against; null means the process's own (ss/descriptors.h).
  DescriptorBudget* descriptors = nullptr;
  // The clock that the idle bound reads. One set by hand needs recheckIdle() after each move.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

struct Dialed {
  std::error_code ec;
  asio::ip::tcp::socket socket;  // connected, TCP_NODELAY and keep-alive set, when ec is clear
  bool ready = false;            // it was a ready connection (made before it was asked for)
};

class Upstream : public std::enable_shared_from_this<Upstream> {
 public:
  Upstream(const asio::any_io_executor& ex, std::string server, UpstreamOptions options = {});
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // A connection to the server for a new client connection: a healthy ready one when there is
  // one, else one dialled now. Either way, ready connections are topped up behind it.
  net::awaitable<Dialed> take();

  // Closes the ready connections and the dials that would have become ones; take() dials
  // without keeping any from then on. Idempotent.
  void close();

  // What became of a connection that take() handed out. serverAnswered: the server sent at least
  // one byte on it (ready connections are made again, if they had stopped). readyUnanswered: a
  // ready one that the server ended (closed or reset) before any byte came back.
  void serverAnswered() noexcept { unanswered_ = 0; }
  void readyUnanswered() noexcept { ++unanswered_; }
  // Makes the idle bound look at the clock again now rather than at the time it expected the next
  // expiry; only a clock set by hand needs this, as it moves without the timer knowing.
  void recheckIdle() { expiry_.cancel(); }
  // Whether ready connections have stopped for a server that ends them unanswered.
  bool readyStopped() const noexcept { return unanswered_ >= kReadyFailuresInARow; }

  const std::string& server() const noexcept { return server_; }
  std::size_t readyCount() const noexcept { return ready_.size(); }
  std::size_t lookups() const noexcept { return lookups_; }  // resolver lookups made so far
  std::size_t dials() const noexcept { return dials_; }      // connections begun so far

 private:
  using Clock = std::chrono::steady_clock;
  struct Ready {
    asio::ip::tcp::socket socket;
    Clock::time_point madeAt;
    DescriptorClaim claim;
  };
  struct Dialing {
    std::shared_ptr<asio::ip::tcp::socket> socket;
    DescriptorClaim claim;
  };

  // Connects sock to the server, resolving it first when the address is not known yet; a dial
  // that fails on every address forgets the address, so the next dial resolves afresh.
  net::awaitable<std::error_code> dial(asio::ip::tcp::socket& sock);
  // The server's addresses, looked up once; connections that need them meanwhile wait for the
  // one lookup in flight.
  net::awaitable<std::error_code> resolve();
  void topUp();
  net::awaitable<void> dialReady(std::shared_ptr<Upstream> self,
                                 std::shared_ptr<asio::ip::tcp::socket> sock);
  net::awaitable<void> expire(std::shared_ptr<Upstream> self);

  asio::any_io_executor ex_;
  std::string server_;
  UpstreamOptions options_;
  DescriptorBudget& descriptors_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;  // empty until resolved
  std::error_code resolveError_;
  asio::steady_timer resolved_;  // wakes the connections waiting for the lookup in flight
  bool resolving_ = false;
  std::size_t lookups_ = 0;
  std::size_t dials_ = 0;
  std::deque<Ready> ready_;       // oldest first
  std::vector<Dialing> dialing_;  // ready ones on their way
  asio::steady_timer expiry_;
  bool expiring_ = false;
  bool closed_ = false;
  std::size_t unanswered_ = 0;  // ready connections ended unanswered since the last answer
};

// Whether a connection that has been waiting unused can still carry a stream: the server has
// neither closed it nor sent anything (it speaks only when spoken to). Looks without waiting.
bool stillUnused(asio::ip::tcp::socket& s);

}  // namespace lp::ss
