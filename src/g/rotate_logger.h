// A line writer whose file changes at fixed period boundaries.
//
// Periods are counted from 1970-01-01 00:00:00 UTC in steps of `dSeconds`, so a period of 86400
// starts a new file at 00:00 UTC whatever the local zone. The first line written in a period opens
// that period's file (named by `customFn`); periods without writes get no file. Each line is the
// message followed by exactly one LF.
//
// A line is written whole or not at all: a short write (disk full, file size limit) is cut back off
// the file. A directory or file that cannot be made, or a write that fails, drops the line and is
// logged once, at error level, naming the path and the error; no further failure is logged until a
// line has been written again. A file that could not be opened is tried again at the next line.
//
// Thread: any number of threads may call Println at once; lines never interleave and never go to a
// closed file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace lp::g {

// Names the file of the period that starts at `ceilTs` (seconds since the epoch, UTC).
using CustomFn = std::function<std::string(std::int64_t ceilTs)>;

// The open file of a RotateLogger, as handed to the on-create callback.
class FileWriter {
 public:
  explicit FileWriter(std::FILE* f) noexcept : f_(f) {}
  // Appends the bytes at the end of the file, whole or not at all: after a short write the file is
  // cut back to where it ended before. Should that cut fail too, the next write starts with a line
  // end, so the fragment cannot take the next line into it.
  std::error_code Write(std::string_view bytes);

 private:
  std::FILE* f_;
  bool torn_ = false;  // the file ends in a fragment that could not be cut back
};

// Called with a newly opened file that is empty; what it writes heads the file.
using OnCreateFn = std::function<void(FileWriter&)>;

class RotateLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `dSeconds` must be at least 1 (anything less ends the process: it is a programming error).
  RotateLogger(std::int64_t dSeconds, CustomFn customFn, bool verbose,
               Clock clock = std::chrono::system_clock::now);
  ~RotateLogger();
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Opens the current period's file if it is not the open one, then writes msg and one LF.
  void Println(std::string_view msg);

  // Takes no lock: set it before the writer is shared. It runs under the writer's lock, so it must
  // not call Println of the same writer.
  void SetOnCreateFn(OnCreateFn fn);

  // The writer's lock, for callers that need several lines in a row without another writer's line
  // between them. Println takes it itself: never call Println while holding it.
  void Lock();
  void Unlock();

  // The path of the open file; empty before the first line.
  std::string File();

 private:
  // Opens the period's file if it is not the open one; false (logged once) when it cannot be.
  bool rotate(std::int64_t now);  // lock held
  // Logs a failure unless one is already reported and no line has been written since.
  void reportOnce(const std::string& message);  // lock held

  std::mutex mu_;
  std::int64_t ceilTs_ = 0;
  std::string file_;
  const std::int64_t dSeconds_;
  const CustomFn customFn_;
  OnCreateFn onCreateFn_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fd_{nullptr, &std::fclose};
  FileWriter writer_{nullptr};  // writes to fd_
  const bool verbose_;
  std::string announced_;  // the last file named by a verbose line
  bool failing_ = false;   // a failure is reported and no line has been written since
  const Clock clock_;
};

}  // namespace lp::g
