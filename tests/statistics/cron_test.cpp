#include "statistics/cron.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "statistics/flow_stat.h"
#include "support/log_capture.h"

namespace lp::statistics {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// 2026-03-14 11:59:30.5 UTC.
const TimePoint kStart = TimePoint(seconds(1773489570)) + 500ms;
const TimePoint kNoon = TimePoint(seconds(1773489600));

// A wall clock that the sleeps move forward by what they last, plus any step the test sets for a
// sleep (the wall clock set back or forward meanwhile). A given number of sleeps end; the next
// one lasts until the scheduler is stopped.
class FakeCronClock final : public CronClock {
 public:
  FakeCronClock(TimePoint start, int firings, std::map<int, std::chrono::nanoseconds> steps = {})
      : now_(start), firings_(firings), steps_(std::move(steps)) {}
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepFor(std::chrono::nanoseconds d, CronStop& stop) override {
    {
      std::lock_guard lock(mu_);
      const int i = static_cast<int>(sleeps_.size());
      sleeps_.push_back(d);
      if (firings_ > 0) {
        --firings_;
        now_ += std::chrono::duration_cast<TimePoint::duration>(d);
        if (auto it = steps_.find(i); it != steps_.end())
          now_ += std::chrono::duration_cast<TimePoint::duration>(it->second);
        return true;
      }
    }
    stop.Wait();
    return false;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  int firings_;
  std::map<int, std::chrono::nanoseconds> steps_;
  std::vector<std::chrono::nanoseconds> sleeps_;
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

// Whatever the wall clock does, no sleep is longer than a minute, and the job runs at the second 0
// that the wall clock names. A wall clock set back an hour used to stop the job for that hour.
TEST(MinuteCron, FiresAtSecondZeroAndFollowsSteppedWallClocks) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string name;
    std::map<int, nanoseconds> steps;  // sleep index -> step of the wall clock during it
    std::vector<TimePoint> runs;
    std::vector<nanoseconds> sleeps;  // the last one ends with the stop
  };
  const std::vector<Case> cases = {
      {"steady", {}, {kNoon, kNoon + 60s, kNoon + 120s}, {29500ms, 60s, 60s, 60s}},
      // At 12:01:00 the wall clock reads 11:00:43: the next minute is 11:01:00, 17 s on.
      {"set back an hour and 17 s",
       {{1, -(3600s + 17s)}},
       {kNoon, kNoon - 3600s + 60s, kNoon - 3600s + 120s},
       {29500ms, 60s, 17s, 60s, 60s}},
      {"set forward an hour",
       {{1, 3600s}},
       {kNoon, kNoon + 3660s, kNoon + 3720s},
       {29500ms, 60s, 60s, 60s}},
      // A wall clock that falls a little behind the monotonic one: the wake comes early.
      {"a little behind",
       {{1, -2ms}},
       {kNoon, kNoon + 60s, kNoon + 120s},
       {29500ms, 60s, 2ms, 60s, 60s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock =
        std::make_shared<FakeCronClock>(kStart, static_cast<int>(c.sleeps.size()) - 1, c.steps);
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
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return runs.size() == c.runs.size(); }));
    }
    // The scheduler is in its last sleep once that sleep is recorded.
    for (int i = 0; i < 3000 && clock->Sleeps().size() < c.sleeps.size(); ++i)
      std::this_thread::sleep_for(10ms);
    cron.Stop();
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(clock->Sleeps(), c.sleeps);
  }
}

TEST(FlowStat, CronTaskLogStartsOneScheduler) {
  test::LogCapture log;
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
