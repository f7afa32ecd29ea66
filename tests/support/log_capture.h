// Collects the log's lines while it lives (thread-safe) and gives back the lines or their
// messages. It sets the level it is given, and on the way out removes its sink and puts the level
// back. One at a time: the log has one sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "g/log.h"

namespace lp::test {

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

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message of each line (the text after the caller, without the padding and line end); with
  // a level ("WARN", "DEBU"), of the lines at that level only.
  std::vector<std::string> Messages(std::string_view level = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      const std::string_view line = l;
      if (!level.empty() && line.substr(0, line.find(kMark)).find(level) == std::string::npos)
        continue;
      out.push_back(message(l));
    }
    return out;
  }
  // The whole lines, as the console would show them.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Waits (bounded, as a safety net) until at least n lines have arrived.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }

 private:
  static constexpr std::string_view kMark = "〕 ";  // ends the caller, before the message

  static std::string message(std::string_view l) {
    if (auto p = l.find(kMark); p != std::string_view::npos) l.remove_prefix(p + kMark.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\n')) l.remove_suffix(1);
    return std::string(l);
  }

  log::Level old_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace lp::test
