#include "g/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lp::g {
namespace {

using namespace std::chrono_literals;
using Clock = ConsoleWriter::Clock;

// A console that takes lines only while its gate is open, as a pipe nobody reads or a window
// held by a selection. Records what was written.
class GatedConsole {
 public:
  explicit GatedConsole(bool open = true) : open_(open) {}

  ConsoleWriter::WriteFn writeFn() {
    return [this](std::string_view line) {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  static ConsoleWriter::DroppedFn droppedFn() {
    return [](std::uint64_t n) { return "dropped " + std::to_string(n); };
  }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the writer is inside a write (blocked there while the gate is closed).
  bool waitEntered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  bool waitLines(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  std::size_t entered_ = 0;
  std::vector<std::string> lines_;
};

// Lines handed over while the writer is busy leave together: the batch ends once, after its last
// line, so a write function that buffers puts the whole batch in one write.
TEST(ConsoleWriter, LinesHandedOverTogetherEndOneBatch) {
  GatedConsole console(false);
  std::mutex mu;
  std::vector<std::size_t> batchEnds;  // lines written when each batch ended
  ConsoleWriter w(
      console.writeFn(), GatedConsole::droppedFn(), {.lines = 100, .bytes = 1000},
      [&] {
        std::lock_guard lock(mu);
        batchEnds.push_back(console.lines().size());
      },
      1ms);
  ASSERT_TRUE(w.push("one"));
  ASSERT_TRUE(console.waitEntered(1));
  for (const char* l : {"two", "three", "four"}) ASSERT_TRUE(w.push(l));
  console.open();
  ASSERT_TRUE(w.flush(Clock::now() + 10s));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"one", "two", "three", "four"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(batchEnds, (std::vector<std::size_t>{1, 4}));
}

// The writer rests after a batch, and nobody waits on that rest: with a rest of an hour, the first
// line leaves at once, a flush or a kept line cuts the rest short, and the end does not sit it out.
TEST(ConsoleWriter, RestAfterABatchHoldsUpNoOneWhoWaits) {
  std::mutex mu;
  std::vector<std::string> written;
  std::vector<std::size_t> batchEnds;
  {
    ConsoleWriter w(
        [&](std::string_view l) {
          std::lock_guard lock(mu);
          written.emplace_back(l);
        },
        GatedConsole::droppedFn(), {.lines = 100, .bytes = 1000},
        [&] {
          std::lock_guard lock(mu);
          batchEnds.push_back(written.size());
        },
        1h);
    ASSERT_TRUE(w.push("idle writer"));
    ASSERT_TRUE(w.waitWritten(1, Clock::now() + 10s));  // not held for a rest
    for (const char* l : {"two", "three"}) ASSERT_TRUE(w.push(l));
    ASSERT_TRUE(w.flush(Clock::now() + 10s));
    ASSERT_TRUE(w.waitWritten(w.pushKept("kept"), Clock::now() + 10s));
    ASSERT_TRUE(w.push("at the end"));
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"idle writer", "two", "three", "kept", "at the end"}));
  EXPECT_EQ(batchEnds, (std::vector<std::size_t>{1, 3, 4, 5}));
}

TEST(ConsoleWriter, BlockedConsoleDropsPastTheBoundAndReportsInPlace) {
  GatedConsole console(false);
  ConsoleWriter w(console.writeFn(), GatedConsole::droppedFn(), {.lines = 3, .bytes = 1000});

  EXPECT_TRUE(w.push("a"));
  ASSERT_TRUE(console.waitEntered(1));  // the writer holds "a" and waits on the console
  // "a" still counts: it is not written yet.
  EXPECT_TRUE(w.push("b"));
  EXPECT_TRUE(w.push("c"));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(w.push("lost"));
  EXPECT_EQ(w.dropped(), 1000u);

  // The report comes as soon as the console takes lines again, with no further line to carry it.
  console.open();
  ASSERT_TRUE(console.waitLines(4));
  EXPECT_TRUE(w.push("d"));
  ASSERT_TRUE(w.flush(Clock::now() + 10s));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"a", "b", "c", "dropped 1000", "d"}));
}

// A line too long for the room left opens a gap: a short line after it is dropped as well, though
// it would fit, so that one report covers the gap.
TEST(ConsoleWriter, ByteBoundOpensAGapThatOneReportCovers) {
  GatedConsole console(false);
  ConsoleWriter w(console.writeFn(), GatedConsole::droppedFn(), {.lines = 100, .bytes = 10});
  EXPECT_TRUE(w.push("a"));
  ASSERT_TRUE(console.waitEntered(1));
  EXPECT_FALSE(w.push("0123456789"));  // 11 bytes with "a"
  EXPECT_FALSE(w.push("b"));
  console.open();
  ASSERT_TRUE(w.flush(Clock::now() + 10s));
  EXPECT_TRUE(w.push("123456789"));  // with the console free again, exactly the bound fits
  ASSERT_TRUE(w.flush(Clock::now() + 10s));

  // With the writer idle, a line over the bound is reported without another line to carry it.
  EXPECT_FALSE(w.push("0123456789A"));
  ASSERT_TRUE(console.waitLines(4));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"a", "dropped 2", "123456789", "dropped 1"}));
}

TEST(ConsoleWriter, KeptLinesGoPastTheBoundAndTheirWaitIsBounded) {
  GatedConsole console(false);
  ConsoleWriter w(console.writeFn(), GatedConsole::droppedFn(), {.lines = 2, .bytes = 1000});
  w.push("a");
  ASSERT_TRUE(console.waitEntered(1));
  w.push("b");
  EXPECT_FALSE(w.push("lost"));
  const auto n = w.pushKept("fatal: why the process ends");
  // The console is blocked: the wait ends at its deadline, not when the console frees up.
  EXPECT_FALSE(w.waitWritten(n, Clock::now() + 50ms));
  EXPECT_FALSE(w.flush(Clock::now() + 50ms));

  console.open();
  EXPECT_TRUE(w.waitWritten(n, Clock::now() + 10s));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"a", "b", "dropped 1", "fatal: why the process ends"}));
}

// Many threads log while the console is slow: every line that was not dropped arrives whole and
// in its thread's order, and the reports account for every dropped line.
TEST(ConsoleWriter, ConcurrentCallersLoseNothingUncounted) {
  std::mutex mu;
  std::vector<std::string> written;
  ConsoleWriter w(
      [&](std::string_view line) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::lock_guard lock(mu);
        written.emplace_back(line);
      },
      [](std::uint64_t n) { return "dropped " + std::to_string(n); }, {.lines = 64, .bytes = 4096});

  constexpr int kThreads = 4, kLines = 2000;
  std::atomic<std::uint64_t> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        if (w.push(std::to_string(t) + ":" + std::to_string(i) +
                   std::string(static_cast<std::size_t>(i % 7), '.')))
          ++accepted;
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w.flush(Clock::now() + 30s));

  std::lock_guard lock(mu);
  std::uint64_t lines = 0, reported = 0;
  std::vector<int> last(static_cast<std::size_t>(kThreads), -1);
  for (const auto& l : written) {
    if (l.rfind("dropped ", 0) == 0) {
      reported += std::stoull(l.substr(8));
      continue;
    }
    ++lines;
    const auto t = std::stoul(l.substr(0, l.find(':')));
    const int i = std::stoi(l.substr(l.find(':') + 1));
    EXPECT_EQ(l, std::to_string(t) + ":" + std::to_string(i) +
                     std::string(static_cast<std::size_t>(i % 7), '.'));
    EXPECT_GT(i, last[t]) << "thread " << t << " out of order";
    last[t] = i;
  }
  EXPECT_EQ(lines, accepted.load());
  EXPECT_EQ(reported, w.dropped());
  EXPECT_EQ(lines + reported, std::uint64_t{kThreads} * kLines);
}

TEST(ConsoleWriter, EndingWritesWhatWasHandedOver) {
  std::vector<std::string> written;
  {
    ConsoleWriter w([&](std::string_view l) { written.emplace_back(l); },
                    [](std::uint64_t) { return std::string("dropped"); },
                    {.lines = 8, .bytes = 64});
    for (const char* l : {"one", "two", "three"}) w.push(l);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace lp::g
