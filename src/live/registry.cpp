/*
 * Keeps the books of the live view: entries are listed while their connections exist, and their
 * final counts move into running sums when they are removed. A total is therefore the live
 * entries' counts plus the matching ended sum. A coroutine samples the process total once a second
 * into the rate window, from which the traffic view takes its rates. Nothing here locks, so all
 * calls have to stay on one thread.
 */
#include "live/registry.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "net/asio.h"

namespace lp::live {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
// Taken while the process starts up, before anything is relayed.
const std::int64_t processStartedMs = nowMs();
}  // namespace

// Overwrites any id the caller set. Entries of an earlier run may still be open; they keep their
// old run number, so from now on their bytes count for the process but not for the new run.
std::uint64_t Registry::beginRun(RunInfo info) {
  info.id = nextRun_++;
  current_ = std::move(info);
  endedRun_ = {};
  return current_->id;
}

void Registry::endRun(std::uint64_t id) {
  // The id check keeps a late end of an earlier run from clearing the one that replaced it.
  if (current_ && current_->id == id) current_.reset();
}

void Registry::add(TcpEntry& e) {
  e.id = nextConn_++;
  tcp_.emplace(e.id, &e);
}

void Registry::remove(TcpEntry& e) {
  // Only an entry still listed is folded in, so a second remove cannot count its bytes twice.
  if (tcp_.erase(e.id) == 0) return;
  const Bytes b = e.flow.bytes();
  endedProcess_.tcp += b;
  if (current_ && current_->id == e.run) endedRun_.tcp += b;
}

void Registry::add(UdpEntry& e) { udp_.insert(&e); }

void Registry::remove(UdpEntry& e) {
  if (udp_.erase(&e) == 0) return;
  const Bytes b = e.flow.bytes();
  endedProcess_.udp += b;
  if (current_ && current_->id == e.run) endedRun_.udp += b;
}

bool Registry::close(std::uint64_t id) {
  const auto it = tcp_.find(id);
  if (it == tcp_.end()) return false;
  // The entry stays listed until its owner calls remove, so closing the same id again before that
  // also returns true.
  if (it->second->cut) it->second->cut();
  return true;
}

void Registry::tick(Clock::time_point now) { window_.sample(now, processTotals().all()); }

Totals Registry::sum(std::optional<std::uint64_t> run) const {
  Totals t;
  for (const auto& [id, e] : tcp_)
    if (!run || e->run == *run) t.tcp += e->flow.bytes();
  for (const UdpEntry* e : udp_)
    if (!run || e->run == *run) t.udp += e->flow.bytes();
  return t;
}

Totals Registry::processTotals() const {
  Totals t = sum(std::nullopt);
  t.tcp += endedProcess_.tcp;
  t.udp += endedProcess_.udp;
  return t;
}

TrafficView Registry::traffic(std::int64_t now) const {
  TrafficView v;
  v.nowMs = now;
  v.processStartedMs = processStartedMs_;
  v.process = processTotals();
  v.tcpConnections = tcp_.size();
  v.udpAssociations = udp_.size();
  if (current_) {
    // The run's bytes come from its own entries, while the rates below come from samples of the
    // whole process and so include connections left over from earlier runs.
    Totals t = sum(current_->id);
    t.tcp += endedRun_.tcp;
    t.udp += endedRun_.udp;
    v.run = RunView{current_->id,     current_->socks,     current_->server,
                    current_->method, current_->startedMs, t};
    v.rate = window_.last();
    v.average = window_.average(kAverageIntervals);
    v.history = window_.history();
  }
  return v;
}

std::vector<ConnView> Registry::connections() const {
  std::vector<ConnView> out;
  out.reserve(tcp_.size());
  for (const auto& [id, e] : tcp_)
    out.push_back({e->id, e->run, e->client, e->target, e->startedMs, e->flow.bytes()});
  return out;
}

Registry& registry() {
  static Registry* r =
      new Registry(processStartedMs);  // never destroyed: connections may end after exit starts
  return *r;
}

net::awaitable<void> sampleRates() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    // Passes the actual time rather than the planned one, because the rate is divided by the real
    // length of the interval.
    registry().tick(Clock::now());
    // On a fixed grid, so a late wake-up does not shift every later sample.
    next += std::chrono::seconds(1);
    // After a long stall the missed ticks are dropped instead of run in a burst: due at 10 s but
    // woken at 12.5 s, the next would be 11 s, so it becomes 13.5 s.
    if (next < Clock::now()) next = Clock::now() + std::chrono::seconds(1);
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(net::useTuple);
    // A cancelled wait arrives here as a value, not an exception, and ends the loop.
    if (ec) co_return;
  }
}

}  // namespace lp::live
