/*
 * Counts traffic by protocol and direction and reports it period by period. Adds raise curr_;
 * Report takes the difference to prev_ and moves prev_ up, so an amount is reported in one period
 * only, whichever of Report and takePeriod closes it. CronTaskLog starts the thread that calls
 * Report each minute, and the output goes to the writer in gLogger or, without one, to the console
 * log.
 */
#include "statistics/flow_stat.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>

#include "g/json.h"
#include "g/log.h"
#include "statistics/hostname.h"

namespace lp::statistics {
namespace {

std::mutex gLoggerMu;
LineWriter gLogger;

// Hands out a copy, so the writer runs without gLoggerMu held and a slow one does not block
// SetLogger.
LineWriter logger() {
  std::lock_guard lock(gLoggerMu);
  return gLogger;
}

std::int64_t unixSeconds(TimePoint t) {
  // Floor rounds down on both sides of the epoch: 1.9 s gives 1, and -0.5 s gives -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// {"timestamp":…,"hostname":…,"interval":…,"period":{…}}
std::string periodFlowJSON(std::int64_t ts, std::int64_t interval, const Flow& period) {
  std::string out = fmt::format(R"({{"timestamp":{},"hostname":)", ts);
  g::AppendJsonString(out, Hostname);
  fmt::format_to(std::back_inserter(out), R"(,"interval":{},"period":)", interval);
  AppendJSON(out, period);
  out += '}';
  return out;
}

// {"timestamp":…,"hostname":…,"process":{…}}
std::string processFlowJSON(std::int64_t ts, const Flow& total) {
  std::string out = fmt::format(R"({{"timestamp":{},"hostname":)", ts);
  g::AppendJsonString(out, Hostname);
  out += R"(,"process":)";
  AppendJSON(out, total);
  out += '}';
  return out;
}

}  // namespace

void SetLogger(LineWriter w) {
  std::lock_guard lock(gLoggerMu);
  gLogger = std::move(w);
}

void FlowStat::AddTcpRx(std::uint64_t rx) {
  std::lock_guard lock(mu_);
  curr_.TcpRx += rx;
}
void FlowStat::AddTcpTx(std::uint64_t tx) {
  std::lock_guard lock(mu_);
  curr_.TcpTx += tx;
}
void FlowStat::AddUdpRx(std::uint64_t rx) {
  std::lock_guard lock(mu_);
  curr_.UdpRx += rx;
}
void FlowStat::AddUdpTx(std::uint64_t tx) {
  std::lock_guard lock(mu_);
  curr_.UdpTx += tx;
}

Flow FlowStat::Curr() const {
  std::lock_guard lock(mu_);
  return curr_;
}

void FlowStat::CronTaskLog() { CronTaskLog(SystemCronClock()); }

void FlowStat::CronTaskLog(std::shared_ptr<CronClock> clock) {
  // once_ stays spent after StopCron, so a stopped schedule cannot be started again.
  std::call_once(once_, [&] { cronTask(std::move(clock)); });
}

void FlowStat::cronTask(std::shared_ptr<CronClock> clock) {
  cron_ = std::make_unique<MinuteCron>([this](TimePoint now) { Report(now); }, std::move(clock));
  log::Info("flow statistics: cron task for process started");
}

void FlowStat::StopCron() {
  // Joins the cron thread, so a report in progress finishes first. Calling this from the line
  // writer of a scheduled report would make the thread join itself.
  if (cron_) cron_->Stop();
}

void FlowStat::Report(TimePoint now) {
  // Held through the writing as well, so the two lines of one report stay together and periods
  // come out in order.
  std::lock_guard report(reportMu_);
  Flow diff;
  Flow curr;
  {
    std::lock_guard lock(mu_);
    // With curr_ at 150 and prev_ at 100 the period is 50 and prev_ becomes 150; a report with no
    // adds in between then gives 0. All three steps share one lock, or an add between them would
    // be missing from every period.
    diff = curr_.Sub(prev_);
    prev_ = curr_;
    curr = curr_;
  }
  if (LineWriter w = logger()) {
    const std::int64_t ts = unixSeconds(now);
    w(periodFlowJSON(ts, interval_, diff));
    w(processFlowJSON(ts, curr));
    return;
  }
  log::Info("flow statistics: ==period {}s==: tcp: rx {}, tx {}; udp: rx {}, tx {}", interval_,
            diff.TcpRx, diff.TcpTx, diff.UdpRx, diff.UdpTx);
  log::Info(
      "flow statistics: ====total=====: tcp: rx {}, tx {}, sum {}; total udp: rx {}, tx {}, sum {}",
      curr.TcpRx, curr.TcpTx, curr.Tcp(), curr.UdpRx, curr.UdpTx, curr.Udp());
}

std::unique_ptr<FlowStat> newFlowStat(std::int64_t interval) {
  return std::make_unique<FlowStat>(interval);
}

}  // namespace lp::statistics
