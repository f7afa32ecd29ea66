// A scheduler for one schedule: second 0 of every minute.
//
// Local time and UTC agree on second 0 wherever the zone's offset is a whole number of minutes
// (every zone in use since 1972), so the next firing is the next whole minute of the wall clock.
// The wall clock names the minute, but the sleep toward it runs on the monotonic clock and the
// minute is worked out afresh at every wake: a wall clock set back or forward moves the next
// firing by at most a minute, however large the step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lp::statistics {

using TimePoint = std::chrono::system_clock::time_point;

// The stop request of a scheduler, which ends its sleep early. A plain mutex and condition
// variable: std::stop_token's callbacks rest on atomic waits that are unreliable in the MinGW
// build of libstdc++ 12.
class CronStop {
 public:
  // True when t (on the monotonic clock) has come, false as soon as Stop has been called.
  bool WaitUntil(std::chrono::steady_clock::time_point t);
  // Returns once Stop has been called.
  void Wait();
  void Stop();
  bool Stopped();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The clocks a scheduler reads and sleeps on; tests supply their own.
class CronClock {
 public:
  virtual ~CronClock() = default;
  // The wall clock, which names the minutes; it may be set either way at any time.
  virtual TimePoint Now() = 0;
  // Sleeps for d of the monotonic clock, which no setting of the wall clock stretches or cuts.
  // Returns true when d has passed, false as soon as stop is requested.
  virtual bool SleepFor(std::chrono::nanoseconds d, CronStop& stop) = 0;
};

// The system's wall clock, and sleeps on its monotonic clock.
std::shared_ptr<CronClock> SystemCronClock();

// The first second 0 of a minute strictly after now.
TimePoint NextMinute(TimePoint now);

// Runs job(now) at second 0 of every minute on a thread of its own, with now the wall clock's time
// at that moment. A run that takes longer than a minute delays the next one rather than
// overlapping it. Stop (or destruction) ends the thread
// after a running job returns; it must not be called from the job.
class MinuteCron {
 public:
  MinuteCron(std::function<void(TimePoint now)> job, std::shared_ptr<CronClock> clock);
  ~MinuteCron();
  MinuteCron(const MinuteCron&) = delete;
  MinuteCron& operator=(const MinuteCron&) = delete;

  void Stop();

 private:
  CronStop stop_;
  std::thread thread_;  // last: starts once stop_ exists
};

}  // namespace lp::statistics
