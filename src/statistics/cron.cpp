#include "statistics/cron.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace lp::statistics {
namespace {

class SystemClock final : public CronClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(TimePoint t, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // A wait may end early (spurious wake, clock change): go on until the wall clock is there.
    while (Now() < t) {
      cv.wait_until(lock, stop, t, [] { return false; });
      if (stop.stop_requested()) return false;
    }
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<CronClock> SystemCronClock() { return std::make_shared<SystemClock>(); }

TimePoint NextMinute(TimePoint now) {
  return std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
}

MinuteCron::MinuteCron(std::function<void(TimePoint)> job, std::shared_ptr<CronClock> clock)
    : thread_([job = std::move(job), clock = std::move(clock)](std::stop_token stop) {
        while (clock->SleepUntil(NextMinute(clock->Now()), stop)) job(clock->Now());
      }) {}

MinuteCron::~MinuteCron() = default;  // the jthread asks the loop to stop and joins it

void MinuteCron::Stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace lp::statistics
