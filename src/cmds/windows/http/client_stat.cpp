#include "cmds/windows/http/client_stat.h"

#include <chrono>
#include <tuple>

namespace lp::http {

clientStat stat;

asio::awaitable<clientStat::Turn> clientStat::turn() {
  if (held_) {
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     std::chrono::steady_clock::time_point::max());
    waiting_.push_back(wake);
    // The one before hands the turn over by cancelling the wait.
    std::ignore = co_await wake->async_wait(net::useTuple);
  }
  held_ = true;
  co_return Turn(this);
}

void clientStat::pass() {
  while (!waiting_.empty()) {
    auto next = waiting_.front().lock();
    waiting_.pop_front();
    if (next) {
      next->cancel();  // held_ stays: the turn goes straight to the next one
      return;
    }
  }
  held_ = false;
}

bool clientStat::stop() {
  if (!run_.gracefulCancel) return false;
  run_.gracefulCancel();
  run_.gracefulCancel = nullptr;
  return true;
}

}  // namespace lp::http
