// A scheduler for one schedule: second 0 of every minute.
//
// Local time and UTC agree on second 0 wherever the zone's offset is a whole number of minutes
// (every zone in use since 1972), so the next firing is the next whole minute of the wall clock.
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
  // True when t has come, false as soon as Stop has been called.
  bool WaitUntil(TimePoint t);
  // Returns once Stop has been called.
  void Wait();
  void Stop();
  bool Stopped();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The wall clock a scheduler reads and sleeps on; tests supply their own.
class CronClock {
 public:
  virtual ~CronClock() = default;
  virtual TimePoint Now() = 0;
  // Returns true once Now() has reached t, false as soon as stop is requested.
  virtual bool SleepUntil(TimePoint t, CronStop& stop) = 0;
};

// The system clock; sleeps follow changes of the wall clock.
std::shared_ptr<CronClock> SystemCronClock();

// The first second 0 of a minute strictly after now.
TimePoint NextMinute(TimePoint now);

// Runs job(now) at second 0 of every minute on a thread of its own. A run that takes longer than
// a minute delays the next one rather than overlapping it. Stop (or destruction) ends the thread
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
