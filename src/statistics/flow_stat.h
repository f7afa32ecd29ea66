// Live traffic counters that also remember the totals at the last report or snapshot, and the
// per-minute report of them.
//
// Thread: adds, reports and snapshots may run from any thread. An add is one locked addition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "statistics/cron.h"
#include "statistics/flow.h"

namespace lp::statistics {

// Where period reports go as JSON lines; when none is set they go to the console log at info
// level. Nothing in the product sets one.
using LineWriter = std::function<void(std::string_view line)>;
void SetLogger(LineWriter logger);

class FlowStat {
 public:
  // `interval` is the period in seconds written into each report; it does not set the schedule.
  explicit FlowStat(std::int64_t interval) noexcept : interval_(interval) {}
  virtual ~FlowStat() = default;
  FlowStat(const FlowStat&) = delete;
  FlowStat& operator=(const FlowStat&) = delete;

  void AddTcpRx(std::uint64_t rx);
  void AddTcpTx(std::uint64_t tx);
  void AddUdpRx(std::uint64_t rx);
  void AddUdpTx(std::uint64_t tx);

  // Starts the per-minute report (second 0 of every minute) the first time it is called; later
  // calls do nothing. The report runs until this FlowStat is destroyed.
  void CronTaskLog();
  // The same, on the given clock (tests).
  void CronTaskLog(std::shared_ptr<CronClock> clock);
  // Ends a running report schedule (tests; the product never stops it).
  void StopCron();

  // One period report, stamped with `now`: the traffic since the last report or snapshot, then
  // the totals. Reports of one FlowStat never overlap.
  void Report(TimePoint now);

  Flow Curr() const;
  std::int64_t Interval() const noexcept { return interval_; }

 protected:
  // curr − prev, then prev = curr; `then` runs with the result under the same lock.
  template <class F>
  Flow takePeriod(F&& then) {
    std::lock_guard lock(mu_);
    const Flow diff = curr_.Sub(prev_);
    prev_ = curr_;
    then(diff);
    return diff;
  }
  template <class F>
  auto withLock(F&& f) const {
    std::lock_guard lock(mu_);
    return f();
  }

 private:
  void cronTask(std::shared_ptr<CronClock> clock);

  mutable std::mutex mu_;  // guards curr_ and prev_
  Flow curr_;
  Flow prev_;
  const std::int64_t interval_;
  std::mutex reportMu_;  // one report at a time, without holding mu_ while writing
  std::once_flag once_;
  std::unique_ptr<MinuteCron> cron_;  // last: destroyed (stopped) first
};

std::unique_ptr<FlowStat> newFlowStat(std::int64_t interval);

// A table entry: a record and the live counters behind it. `Record` has a member
// `std::optional<Flow> Flow`, the traffic between the last two snapshots.
template <class Record>
class FlowEntry : public FlowStat {
 public:
  explicit FlowEntry(Record r) : FlowStat(0), record_(std::move(r)) {}

  // Moves the entry to a new period: stores and returns the traffic since the last one.
  statistics::Flow Trigger() {
    return takePeriod([this](const statistics::Flow& f) { record_.Flow = f; });
  }
  Record Snapshot() const {
    return withLock([this] { return record_; });
  }

 private:
  Record record_;  // guarded by the FlowStat lock
};

}  // namespace lp::statistics
