// One console stream written by a thread of its own. Callers hand over finished lines and go on:
// a console that nobody reads, or one held by a selection, stops only this thread. The hand-over
// is bounded in lines and in bytes, counting the lines still being written; a line that finds it
// full is dropped and counted, and so is every line after it until the console takes lines again;
// then the writer puts one line with their count where the lost lines would have stood. Lines are
// written whole, unchanged, in the order they were handed over. Thread-safe; the write function
// runs on the writer's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lp::g {

class ConsoleWriter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t lines = 0;
    std::size_t bytes = 0;
  };
  // Writes one line to the console, however long that takes.
  using WriteFn = std::function<void(std::string_view line)>;
  // The line that reports n dropped lines; made on the writer's thread when it is written.
  using DroppedFn = std::function<std::string(std::uint64_t n)>;

  // Runs after the lines of one batch are written (a write function that buffers flushes here).
  using EndBatchFn = std::function<void()>;

  // pace: how long the writer rests after a batch before it takes the next. A line that finds
  // the writer idle leaves at once; lines handed over while it writes or rests find it awake,
  // cost their callers no wake-up call and leave together after the rest, so a steady stream of
  // lines (two or three per connection) costs one write per pace, not one per connection.
  // flush(), a kept line and the end cut the rest short.
  ConsoleWriter(WriteFn write, DroppedFn dropped, Limits limits, EndBatchFn endBatch = {},
                Clock::duration pace = {});
  // Writes everything handed over, then ends the thread: waits for the console.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Hands a line over; false when the hand-over was full and the line was dropped.
  bool push(std::string line);
  // Hands over a line that must not be lost (what the process is, why it ends): it may go past
  // the limits. Returns its number for waitWritten.
  std::uint64_t pushKept(std::string line);
  // Waits until line number n is written or the deadline passes; true when written.
  bool waitWritten(std::uint64_t n, Clock::time_point deadline);
  // Waits until every line handed over so far, and the count of any dropped after them, is
  // written, or the deadline passes; true when all is.
  bool flush(Clock::time_point deadline);

  std::uint64_t dropped() const;  // lines dropped so far, all told

 private:
  struct Entry {
    std::string line;
    std::uint64_t droppedBefore = 0;  // lines dropped just before this one
    bool isLine = true;               // false: only the report of drops
  };
  std::uint64_t append(std::string line);  // lock held
  void reportDropsAtTail();                // lock held
  void run();

  const WriteFn write_;
  const DroppedFn droppedLine_;
  const Limits limits_;
  const EndBatchFn endBatch_;
  const Clock::duration pace_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // for the idle writer: entries, or drops to report, or the end
  std::condition_variable rest_;  // for the resting writer: someone waits for the lines
  std::condition_variable done_;  // for waiters: entries were written
  std::vector<Entry> queue_;
  std::size_t lines_ = 0;  // handed over and not yet written, queued or being written
  std::size_t bytes_ = 0;
  bool gap_ = false;                // lines are being dropped until the writer takes lines
  std::uint64_t pendingDrops_ = 0;  // dropped after the last entry
  std::uint64_t droppedTotal_ = 0;
  std::uint64_t appended_ = 0;  // number of the last entry handed over
  std::uint64_t written_ = 0;   // number of the last entry written
  bool hurry_ = false;  // a caller waits for what was handed over: no rest before it is written
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lp::g
