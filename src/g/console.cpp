#include "g/console.h"

#include <utility>

namespace lp::g {

ConsoleWriter::ConsoleWriter(WriteFn write, DroppedFn dropped, Limits limits, EndBatchFn endBatch,
                             Clock::duration pace)
    : write_(std::move(write)),
      droppedLine_(std::move(dropped)),
      limits_(limits),
      endBatch_(std::move(endBatch)),
      pace_(pace) {
  thread_ = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  rest_.notify_one();
  thread_.join();
}

std::uint64_t ConsoleWriter::append(std::string line) {
  ++lines_;
  bytes_ += line.size();
  queue_.push_back({std::move(line), std::exchange(pendingDrops_, 0)});
  return ++appended_;
}

void ConsoleWriter::reportDropsAtTail() {
  if (pendingDrops_ == 0) return;
  queue_.push_back({{}, std::exchange(pendingDrops_, 0), false});
  ++appended_;
}

bool ConsoleWriter::push(std::string line) {
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    // Once a line is dropped, the lines after it are dropped too until the console takes lines
    // again, though a shorter one would fit: one gap, one report.
    kept = !gap_ && lines_ + 1 <= limits_.lines && bytes_ + line.size() <= limits_.bytes;
    if (kept) {
      append(std::move(line));
    } else {
      gap_ = true;
      ++pendingDrops_;
      ++droppedTotal_;
    }
  }
  // Also after a drop: a line too long for the limits finds the writer idle, and the drop must
  // still be reported.
  wake_.notify_one();
  return kept;
}

std::uint64_t ConsoleWriter::pushKept(std::string line) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = append(std::move(line));
    hurry_ = true;
  }
  wake_.notify_one();
  rest_.notify_one();
  return n;
}

bool ConsoleWriter::waitWritten(std::uint64_t n, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return done_.wait_until(lock, deadline, [&] { return written_ >= n; });
}

bool ConsoleWriter::flush(Clock::time_point deadline) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    reportDropsAtTail();
    n = appended_;
    hurry_ = true;
  }
  wake_.notify_one();
  rest_.notify_one();
  return waitWritten(n, deadline);
}

std::uint64_t ConsoleWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void ConsoleWriter::run() {
  // Swapped with the queue, so both keep their room and a steady stream allocates nothing here.
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty() || pendingDrops_ > 0; });
      // Drops after the last entry are reported here once the console has taken the lines
      // before them: at the place of the lost lines, and without waiting for another line.
      reportDropsAtTail();
      if (queue_.empty()) return;  // stopped, and all is written
      batch.swap(queue_);
      hurry_ = false;
    }
    std::size_t lines = 0, bytes = 0;
    for (const Entry& e : batch) {
      if (e.droppedBefore > 0) write_(droppedLine_(e.droppedBefore));
      if (!e.isLine) continue;
      write_(e.line);
      ++lines;
      bytes += e.line.size();
    }
    if (endBatch_) endBatch_();
    {
      std::lock_guard lock(mutex_);
      lines_ -= lines;
      bytes_ -= bytes;
      written_ += batch.size();
      gap_ = false;
    }
    done_.notify_all();
    batch.clear();
    if (pace_ > Clock::duration::zero()) {
      // The rest waits on a condition of its own: a push() meanwhile finds nobody to wake.
      std::unique_lock lock(mutex_);
      rest_.wait_for(lock, pace_, [&] { return stop_ || hurry_; });
    }
  }
}

}  // namespace lp::g
