#include "g/rotate_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "g/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/utf8.h"

namespace lp::g {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-03-14 12:00:00 UTC.
constexpr std::int64_t kNoon = 1773489600;

// A path as the program's UTF-8 text.
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private directory, a clock the test sets, and a naming function that counts its calls.
class RotateLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::makeTempDir("rotate"); }
  void TearDown() override {
    log::setSink({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<RotateLogger> make(std::int64_t period, bool verbose = false) {
    return std::make_unique<RotateLogger>(
        period,
        [this](std::int64_t ts) {
          ++named_;
          return (dir_ / "a" / "b" / (std::to_string(ts) + ".log")).string();
        },
        verbose, [this] { return system_clock::time_point(seconds(now_.load())); });
  }
  fs::path fileFor(std::int64_t ts) const {
    return dir_ / "a" / "b" / (std::to_string(ts) + ".log");
  }

  fs::path dir_;
  std::atomic<std::int64_t> now_{kNoon};
  int named_ = 0;
};

TEST_F(RotateLoggerTest, FilesFollowPeriodBoundaries) {
  struct Write {
    std::int64_t at;  // seconds after 12:00:00
    std::string msg;
  };
  struct Case {
    std::string name;
    std::int64_t period;
    std::vector<Write> writes;
    std::map<std::int64_t, std::string> files;  // period start after 12:00:00 -> content
  };
  const std::vector<Case> cases = {
      {"same minute, then the next",
       60,
       {{5, "one"}, {59, "two"}, {60, "three"}},
       {{0, "one\ntwo\n"}, {60, "three\n"}}},
      {"no files for idle periods", 60, {{5, "one"}, {330, "two"}}, {{0, "one\n"}, {300, "two\n"}}},
      {"one-second periods", 1, {{0, "a"}, {0, "b"}, {1, "c"}}, {{0, "a\nb\n"}, {1, "c\n"}}},
      // 12:00 UTC is not a day boundary: the day's file starts at 00:00 UTC.
      {"day periods from the epoch",
       86400,
       {{0, "a"}, {43199, "b"}, {43200, "c"}},
       {{-43200, "a\nb\n"}, {43200, "c\n"}}},
      // A clock that steps back reopens the earlier period's file and appends to it.
      {"clock steps back",
       60,
       {{61, "late"}, {5, "early"}, {62, "again"}},
       {{0, "early\n"}, {60, "late\nagain\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "a");
    named_ = 0;
    auto w = make(c.period);
    int changes = 0;
    std::int64_t last = -1;
    for (const auto& wr : c.writes) {
      now_ = kNoon + wr.at;
      w->Println(wr.msg);
      const std::int64_t start = (kNoon + wr.at) / c.period * c.period;
      changes += start != last;
      last = start;
      EXPECT_EQ(w->File(), fileFor(start).string());
    }
    EXPECT_EQ(named_, changes);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "a" / "b")) files += e.is_regular_file();
    EXPECT_EQ(files, c.files.size());
    for (const auto& [start, content] : c.files) {
      EXPECT_EQ(readFile(fileFor(kNoon + start)), content) << start;
    }
  }
}

TEST_F(RotateLoggerTest, OnCreateRunsOnlyForAnEmptyFile) {
  struct Case {
    std::string name;
    const char* existing;  // nullptr: no file yet
    std::string want;
  };
  const std::vector<Case> cases = {
      {"new file", nullptr, "HEAD\nline\n"},
      {"existing empty file", "", "HEAD\nline\n"},
      {"existing file with content (a restart in the same period)", "old\n", "old\nline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "a");
    if (c.existing) {
      fs::create_directories(dir_ / "a" / "b");
      std::ofstream(fileFor(kNoon), std::ios::binary) << c.existing;
    }
    auto w = make(60);
    int calls = 0;
    w->SetOnCreateFn([&](FileWriter& f) {
      ++calls;
      EXPECT_FALSE(f.Write("HEAD\n"));
    });
    now_ = kNoon + 1;
    w->Println("line");
    EXPECT_EQ(readFile(fileFor(kNoon)), c.want);
    EXPECT_EQ(calls, c.want.starts_with("HEAD") ? 1 : 0);
  }
}

TEST_F(RotateLoggerTest, LineIsMessageAndOneLineFeed) {
  auto w = make(60);
  for (const char* msg : {"x", "y\n", "", "a\rb"}) w->Println(msg);
  EXPECT_EQ(readFile(fileFor(kNoon)), "x\ny\n\n\na\rb\n");
}

TEST_F(RotateLoggerTest, MakesDirectories0755AndFiles0666) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX permission bits";
#else
  const mode_t old = ::umask(0);
  auto w = make(60);
  w->Println("x");
  ::umask(old);
  struct stat st {};
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  ASSERT_EQ(::stat(fileFor(kNoon).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
#endif
}

TEST_F(RotateLoggerTest, VerboseLogsEachFileChange) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    fs::remove_all(dir_ / "a");
    test::LogCapture log;
    auto w = make(60, verbose);
    for (std::int64_t at : {0, 30, 60, 90, 200}) {
      now_ = kNoon + at;
      w->Println("m");
    }
    const std::vector<std::string> lines = log.Lines();
    if (!verbose) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 3u);
    const std::int64_t starts[] = {0, 60, 180};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NE(lines[i].find("INFO"), std::string::npos);
      EXPECT_NE(lines[i].find(" rotate logger file: " + fileFor(kNoon + starts[i]).string()),
                std::string::npos)
          << lines[i];
    }
  }
}

// Writers race a clock that crosses a boundary: every line lands whole, in one file or the other.
TEST_F(RotateLoggerTest, ConcurrentWritersAcrossABoundary) {
  auto w = make(60);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  now_ = kNoon + 59;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (t == 0 && i == kLines / 2) now_ = kNoon + 60;
        w->Println("thread " + std::to_string(t) + " line " + std::to_string(i) + " end");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> seen;
  for (std::int64_t start : {kNoon, kNoon + 60}) {
    std::istringstream in(readFile(fileFor(start)));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" end")) << line;
      ++seen[line];
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
}

// A log directory under a Chinese user name: the names on disk are the names the program was given
// (Windows takes them in UTF-16 only; a narrow call would read the bytes in the ANSI code page).
TEST_F(RotateLoggerTest, ChineseNamesAreTheNamesOnDisk) {
  const fs::path file = dir_ / u8"用户" / u8"张三" / u8"日志.log";
  RotateLogger w(
      60, [&](std::int64_t) { return utf8(file); }, false,
      [this] { return system_clock::time_point(seconds(now_.load())); });
  w.Println("第一行");
  EXPECT_EQ(w.File(), utf8(file));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / u8"用户" / u8"张三"))
    names.push_back(utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"日志.log"});
  EXPECT_EQ(readFile(file), "第一行\n");
}

// A directory or file that cannot be made costs the lines written meanwhile, logged once, and the
// writer picks up as soon as the path can be used: the process carries on.
TEST_F(RotateLoggerTest, UnusablePathDropsLinesLogsOnceAndRecovers) {
  const fs::path blocker = dir_ / "plain";
  struct Case {
    std::string name;
    fs::path path;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    std::string want;  // in the one error line
  };
  const std::vector<Case> cases = {
      {"directory cannot be made", blocker / "sub" / "x.log",
       [&] { std::ofstream(blocker) << "not a directory"; }, [&] { fs::remove(blocker); },
       "rotate logger: cannot create directory " + (blocker / "sub").string() + " for " +
           (blocker / "sub" / "x.log").string() + ": Not a directory"},
      {"directory with a Chinese name cannot be made", dir_ / u8"日志" / u8"张三" / u8"记录.log",
       [&] { std::ofstream(dir_ / u8"日志") << "not a directory"; },
       [&] { fs::remove(dir_ / u8"日志"); },
       "rotate logger: cannot create directory " + utf8(fs::path(dir_ / u8"日志" / u8"张三")) +
           " for " + utf8(dir_ / u8"日志" / u8"张三" / u8"记录.log") + ": Not a directory"},
      {"file cannot be opened", dir_ / "isdir", [&] { fs::create_directories(dir_ / "isdir"); },
       [&] { fs::remove(dir_ / "isdir"); },
       "rotate logger: cannot open " + (dir_ / "isdir").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    test::LogCapture log;
    RotateLogger w(
        60, [&](std::int64_t) { return utf8(c.path); }, false,
        [this] { return system_clock::time_point(seconds(now_.load())); });
    for (const char* msg : {"lost 1", "lost 2", "lost 3"}) w.Println(msg);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("ERRO"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.want), std::string::npos) << lines[0];
    EXPECT_TRUE(test::isUtf8(lines[0])) << lines[0];
    EXPECT_EQ(w.File(), "");

    c.mendIt();
    w.Println("kept");
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(readFile(c.path), "kept\n");
    EXPECT_EQ(w.File(), utf8(c.path));
  }
}

#ifndef _WIN32
// A file size limit (or a full disk) lets a write through only in part. The part is cut back off
// the file, so every line in it is whole; the failure is logged once until a line gets through,
// and again when the next one fails. Runs in a child process, which alone gets the limit.
TEST_F(RotateLoggerTest, ShortWriteLeavesNoFragmentAndIsLoggedOncePerSpell) {
  const fs::path file = fileFor(kNoon);
  const fs::path logFile = dir_ / "log.txt";
  // 30 bytes with the line end.
  auto line = [](int i) { return "line " + std::to_string(i) + std::string(23, '.'); };
  std::fflush(nullptr);  // nothing buffered here is written twice
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::vector<std::string> logged;
    log::setSink([&](std::string_view l) { logged.emplace_back(l); });
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    auto limit = [](rlim_t bytes) {
      struct rlimit rl {};
      ::getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = std::min(bytes, rl.rlim_max);
      ::setrlimit(RLIMIT_FSIZE, &rl);
    };
    auto w = make(60);
    limit(100);
    for (int i = 0; i < 6; ++i) w->Println(line(i));  // 0..2 fit (90 bytes), 3..5 would not
    limit(RLIM_INFINITY);
    w->Println(line(6));
    limit(130);
    w->Println(line(7));
    limit(RLIM_INFINITY);
    std::ofstream out(logFile);
    for (const auto& l : logged) out << l;
    out.close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(file), line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(6) + "\n");
  std::istringstream logged(readFile(logFile));
  std::vector<std::string> errors;
  for (std::string l; std::getline(logged, l);) errors.push_back(l);
  ASSERT_EQ(errors.size(), 2u) << readFile(logFile);
  for (const auto& e : errors) {
    EXPECT_NE(e.find("ERRO"), std::string::npos) << e;
    EXPECT_NE(e.find("rotate logger: cannot write to " + file.string() + ": File too large"),
              std::string::npos)
        << e;
  }
}
#endif

}  // namespace
}  // namespace lp::g
