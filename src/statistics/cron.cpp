#include "statistics/cron.h"

#include <utility>

namespace lp::statistics {
namespace {

class SystemClock final : public CronClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(TimePoint t, CronStop& stop) override {
    // A wait may end early (spurious wake, clock change): go on until the wall clock is there.
    while (Now() < t) {
      if (!stop.WaitUntil(t)) return false;
    }
    return !stop.Stopped();
  }
};

}  // namespace

bool CronStop::WaitUntil(TimePoint t) {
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
        while (clock->SleepUntil(NextMinute(clock->Now()), stop_)) job(clock->Now());
      }) {}

MinuteCron::~MinuteCron() { Stop(); }

void MinuteCron::Stop() {
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lp::statistics
