#include "statistics/cron.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "statistics/flow_stat.h"
#include "statistics/log_capture.h"

namespace lp::statistics {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// 2026-03-14 11:59:30.5 UTC.
const TimePoint kStart = TimePoint(seconds(1773489570)) + 500ms;
const TimePoint kNoon = TimePoint(seconds(1773489600));

// A clock that jumps to each time slept for, a given number of times, then sleeps until stopped.
class FakeCronClock final : public CronClock {
 public:
  FakeCronClock(TimePoint start, int firings) : now_(start), firings_(firings) {}
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(TimePoint t, CronStop& stop) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(t);
      if (firings_ > 0) {
        --firings_;
        now_ = t;
        return true;
      }
    }
    stop.Wait();
    return false;
  }
  std::vector<TimePoint> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  int firings_;
  std::vector<TimePoint> sleeps_;
};

TEST(MinuteCron, NextMinuteIsTheNextSecondZero) {
  struct Case {
    TimePoint now;
    TimePoint want;
  };
  const std::vector<Case> cases = {
      {kStart, kNoon},
      {kNoon - 1ns, kNoon},
      {kNoon, kNoon + 60s},  // just fired: the next one is a minute on
      {kNoon + 59s + 999ms, kNoon + 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(NextMinute(c.now), c.want);
}

TEST(MinuteCron, FiresAtSecondZeroUntilStopped) {
  auto clock = std::make_shared<FakeCronClock>(kStart, 3);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimePoint> runs;
  MinuteCron cron(
      [&](TimePoint now) {
        std::lock_guard lock(mu);
        runs.push_back(now);
        cv.notify_all();
      },
      clock);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return runs.size() == 3; }));
  }
  cron.Stop();
  const std::vector<TimePoint> want = {kNoon, kNoon + 60s, kNoon + 120s};
  EXPECT_EQ(runs, want);
  // The fourth wait was for 12:03:00 and ended with the stop.
  EXPECT_EQ(clock->Sleeps(),
            (std::vector<TimePoint>{kNoon, kNoon + 60s, kNoon + 120s, kNoon + 180s}));
}

TEST(FlowStat, CronTaskLogStartsOneScheduler) {
  testing::LogCapture log;
  FlowStat s(60);
  s.AddTcpRx(100);
  auto clock = std::make_shared<FakeCronClock>(kStart, 2);
  auto unused = std::make_shared<FakeCronClock>(kStart, 5);
  s.CronTaskLog(clock);
  s.CronTaskLog(unused);
  ASSERT_TRUE(log.WaitFor(5));  // the started line and two reports of two lines
  s.StopCron();
  // The started line and the scheduler's first report may come in either order.
  std::vector<std::string> started, periods;
  for (const auto& m : log.Messages()) {
    if (m.find("cron task") != std::string::npos) started.push_back(m);
    if (m.find("==period") != std::string::npos) periods.push_back(m);
  }
  EXPECT_EQ(started, std::vector<std::string>{"flow statistics: cron task for process started"});
  EXPECT_EQ(periods, (std::vector<std::string>{
                         "flow statistics: ==period 60s==: tcp: rx 100, tx 0; udp: rx 0, tx 0",
                         "flow statistics: ==period 60s==: tcp: rx 0, tx 0; udp: rx 0, tx 0"}));
  EXPECT_TRUE(unused->Sleeps().empty());
}

}  // namespace
}  // namespace lp::statistics
