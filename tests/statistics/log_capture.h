// Collects console log lines (thread-safe) and gives back their messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "g/log.h"

namespace lp::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::info) : old_(log::level()) {
    log::setLevel(level);
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    log::setSink({});
    log::setLevel(old_);
  }

  // The message of each line: the text after the caller, without the padding and line end.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(message(l));
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (bounded, as a safety net) until at least n lines have arrived.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }

 private:
  static std::string message(std::string_view l) {
    const std::string_view mark = "〕 ";
    if (auto p = l.find(mark); p != std::string_view::npos) l.remove_prefix(p + mark.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\n')) l.remove_suffix(1);
    return std::string(l);
  }

  log::Level old_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace lp::testing
