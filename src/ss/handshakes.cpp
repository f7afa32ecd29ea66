/*
 * Closes SOCKS handshakes that overrun their deadline or the cap. Every entry gets the same
 * allowance, so the front of the list is due first and one timer, waited on by a single sweep,
 * serves them all.
 */
#include "ss/handshakes.h"

#include <algorithm>
#include <iterator>

#include "net/asio.h"

namespace lp::ss {

Handshakes::Handshakes(const asio::any_io_executor& ex, Clock::duration deadline, std::size_t cap)
    : timer_(ex), deadline_(deadline), cap_(std::max<std::size_t>(cap, 1)) {}

void Handshakes::makeRoom() {
  if (list_.size() >= cap_) closeOldest();
}

Handshakes::Iterator Handshakes::add(net::TcpConn& c, DescriptorClaim& claim, bool* listed) {
  makeRoom();
  list_.push_back({&c, &claim, Clock::now() + deadline_, listed});
  // A sweep whose timer remove() has just cancelled may not have resumed yet; it still counts as
  // running and takes up the new entry.
  if (!sweeping_) {
    sweeping_ = true;
    asio::co_spawn(timer_.get_executor(), sweep(shared_from_this()), asio::detached);
  }
  return std::prev(list_.end());
}

void Handshakes::remove(Iterator it) {
  list_.erase(it);
  if (list_.empty()) timer_.cancel();  // the sweep ends now rather than at a stale deadline
}

void Handshakes::closeOldest() {
  // Copied, since pop_front destroys the entry whose pointers are used below.
  const Entry e = list_.front();
  list_.pop_front();
  *e.listed = false;
  e.conn->cut();
  e.conn->close();
  e.claim->release();
}

net::awaitable<void> Handshakes::sweep([[maybe_unused]] std::shared_ptr<Handshakes> self) {
  while (!list_.empty()) {
    timer_.expires_at(list_.front().deadline);
    co_await timer_.async_wait(net::useTuple);
    const auto now = Clock::now();
    while (!list_.empty() && list_.front().deadline <= now) closeOldest();
  }
  sweeping_ = false;
}

}  // namespace lp::ss
