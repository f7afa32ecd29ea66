// Pieces the tables share.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "g/util.h"

namespace lp::statistics {

// Writes the timing line of a step when it leaves scope: declared before the step's locks, it
// runs after they are released, on every way out.
class ScopedTimeTrack {
 public:
  explicit ScopedTimeTrack(const char* name) noexcept : name_(name) {}
  ~ScopedTimeTrack() { g::TimeTrack(start_, name_); }
  ScopedTimeTrack(const ScopedTimeTrack&) = delete;
  ScopedTimeTrack& operator=(const ScopedTimeTrack&) = delete;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const char* name_;
};

// A JSON array of the records, or null when there are none.
template <class Record>
std::string jsonArray(const std::vector<Record>& list) {
  if (list.empty()) return "null";
  std::string out = "[";
  for (const auto& r : list) {
    if (out.size() > 1) out += ',';
    AppendJSON(out, r);
  }
  out += ']';
  return out;
}

}  // namespace lp::statistics
