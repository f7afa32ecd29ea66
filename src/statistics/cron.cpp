#include "statistics/cron.h"

#include <utility>

namespace lp::statistics {
namespace {

class SystemClock final : public CronClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, CronStop& stop) override {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (!stop.WaitUntil(until)) return false;
    }
    return !stop.Stopped();
  }
};

}  // namespace

bool CronStop::WaitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, t, [this] { return stopped_; });
}

void CronStop::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

void CronStop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool CronStop::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::shared_ptr<CronClock> SystemCronClock() { return std::make_shared<SystemClock>(); }

TimePoint NextMinute(TimePoint now) {
  return std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
}

MinuteCron::MinuteCron(std::function<void(TimePoint)> job, std::shared_ptr<CronClock> clock)
    : thread_([this, job = std::move(job), clock = std::move(clock)] {
        TimePoint next = NextMinute(clock->Now());
        for (;;) {
          TimePoint now = clock->Now();
          if (now >= next) {
            job(now);
            now = clock->Now();
          }
          // Before the minute waited for, the wall clock was set back: the minute to wait for is
          // the one after the time it reads now, never one that lies a whole step ahead.
          next = NextMinute(now);
          if (!clock->SleepFor(next - now, stop_)) break;
        }
      }) {}

MinuteCron::~MinuteCron() { Stop(); }

void MinuteCron::Stop() {
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lp::statistics
