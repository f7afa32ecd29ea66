// A scheduler for one schedule: second 0 of every minute.
//
// Local time and UTC agree on second 0 wherever the zone's offset is a whole number of minutes
// (every zone in use since 1972), so the next firing is the next whole minute of the wall clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace lp::statistics {

using TimePoint = std::chrono::system_clock::time_point;

// The wall clock a scheduler reads and sleeps on; tests supply their own.
class CronClock {
 public:
  virtual ~CronClock() = default;
  virtual TimePoint Now() = 0;
  // Returns true once Now() has reached t, false as soon as stop is requested.
  virtual bool SleepUntil(TimePoint t, std::stop_token stop) = 0;
};

// The system clock; sleeps follow changes of the wall clock.
std::shared_ptr<CronClock> SystemCronClock();

// The first second 0 of a minute strictly after now.
TimePoint NextMinute(TimePoint now);

// Runs job(now) at second 0 of every minute on a thread of its own. A run that takes longer than
// a minute delays the next one rather than overlapping it. Stop (or destruction) ends the thread
// after a running job returns.
class MinuteCron {
 public:
  MinuteCron(std::function<void(TimePoint now)> job, std::shared_ptr<CronClock> clock);
  ~MinuteCron();
  MinuteCron(const MinuteCron&) = delete;
  MinuteCron& operator=(const MinuteCron&) = delete;

  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace lp::statistics
