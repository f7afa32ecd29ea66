// Rates from cumulative byte counts sampled about once a second: the rate over the latest
// interval, an average over several, and the per-interval history of the last minute. Pure: the
// caller supplies the sample times (a timer on the io thread, a fixed clock in tests).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include "live/flow.h"

namespace lp::live {

struct Rate {
  double up = 0;  // bytes per second
  double down = 0;
};

class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kHistory = 60;  // intervals kept

  // Records the cumulative counts at `at`. A sample no later than the previous one is ignored; a
  // count below the previous one (which cumulative counts never do) reads as no traffic.
  void sample(Clock::time_point at, Bytes cumulative);

  // Over the latest interval; zero until two samples exist.
  Rate last() const { return average(1); }
  // Over the latest `intervals` intervals (as many as exist, if fewer), weighted by their length.
  Rate average(std::size_t intervals) const;
  // One rate per interval, oldest first, at most kHistory.
  std::vector<Rate> history() const;

 private:
  struct Sample {
    Clock::time_point at;
    Bytes total;
  };
  // The sample `back` places before the newest (0 is the newest); back < count_.
  const Sample& at(std::size_t back) const;
  static Rate between(const Sample& older, const Sample& newer);

  std::array<Sample, kHistory + 1> ring_{};
  std::size_t count_ = 0;
  std::size_t newest_ = 0;
};

}  // namespace lp::live
