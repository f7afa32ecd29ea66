/*
 * Turns cumulative byte counts into rates by keeping timed samples in a ring and dividing the
 * difference of two by the time between them. Once the ring is full, each new sample overwrites
 * the oldest.
 */
#include "live/rate.h"

#include <algorithm>

namespace lp::live {

void RateWindow::sample(Clock::time_point at, Bytes cumulative) {
  // Keeps the stored times strictly increasing, so neighbouring samples never span zero time.
  if (count_ > 0 && at <= ring_[newest_].at) return;
  newest_ = count_ == 0 ? 0 : (newest_ + 1) % ring_.size();
  ring_[newest_] = {at, cumulative};
  count_ = std::min(count_ + 1, ring_.size());
}

const RateWindow::Sample& RateWindow::at(std::size_t back) const {
  // Adding the size first keeps the unsigned subtraction from wrapping: with 61 slots, newest_ 2
  // and back 5 give slot 58.
  return ring_[(newest_ + ring_.size() - back) % ring_.size()];
}

Rate RateWindow::between(const Sample& older, const Sample& newer) {
  const double secs = std::chrono::duration<double>(newer.at - older.at).count();
  if (secs <= 0) return {};
  const auto delta = [](std::uint64_t a, std::uint64_t b) {
    return b > a ? static_cast<double>(b - a) : 0.0;
  };
  return {delta(older.total.up, newer.total.up) / secs,
          delta(older.total.down, newer.total.down) / secs};
}

Rate RateWindow::average(std::size_t intervals) const {
  if (count_ < 2 || intervals == 0) return {};
  // n samples bound n - 1 intervals: with 4 samples and 10 intervals asked for, back is 3.
  const std::size_t back = std::min(intervals, count_ - 1);
  return between(at(back), at(0));
}

std::vector<Rate> RateWindow::history() const {
  std::vector<Rate> out;
  if (count_ < 2) return out;
  out.reserve(count_ - 1);
  for (std::size_t back = count_ - 1; back > 0; --back)
    out.push_back(between(at(back), at(back - 1)));
  return out;
}

}  // namespace lp::live
