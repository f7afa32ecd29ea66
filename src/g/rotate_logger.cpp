#include "g/rotate_logger.h"

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "g/log.h"
#include "net/platform.h"

namespace lp::g {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text on every platform.
fs::path toPath(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// Everything before the last separator; "." when there is none, the root when it is the first.
std::string dirOf(const std::string& path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (net::isPathSeparator(path[i])) return i == 0 ? path.substr(0, 1) : path.substr(0, i);
  }
  return ".";
}

// Creates dir with every missing parent; an existing directory is no error.
std::error_code makeDirs(const fs::path& dir) {
  std::error_code ignored;
  const fs::file_status st = fs::status(dir, ignored);
  if (fs::is_directory(st)) return {};
  if (fs::exists(st)) return std::make_error_code(std::errc::not_a_directory);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = makeDirs(parent)) return ec;
  }
  const std::u8string name = dir.u8string();
  const std::error_code ec = net::makeDirectory(std::string(name.begin(), name.end()));
  if (!ec || fs::is_directory(dir, ignored)) return {};  // made, or made by someone else meanwhile
  return ec;
}

// Floor division, so that clocks before the epoch still get period starts at or before them.
std::int64_t periodStart(std::int64_t now, std::int64_t period) {
  std::int64_t rem = now % period;
  if (rem < 0) rem += period;
  return now - rem;
}

}  // namespace

std::error_code FileWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string mended;
  if (torn_) {
    mended.reserve(bytes.size() + 1);
    mended += '\n';
    mended.append(bytes);
    bytes = mended;
  }
  const std::int64_t before = net::fileSize(f_);
  errno = 0;
  const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f_);
  if (n == bytes.size()) {
    if (std::fflush(f_) != 0) return {errno != 0 ? errno : EIO, std::generic_category()};
    torn_ = false;
    return {};
  }
  const std::error_code ec(errno != 0 ? errno : EIO, std::generic_category());
  std::clearerr(f_);
  // Every write goes to the end, so the fragment is what lies past the old size.
  if (n > 0 && !(before >= 0 && net::truncateFile(f_, before))) torn_ = true;
  return ec;
}

RotateLogger::RotateLogger(std::int64_t dSeconds, CustomFn customFn, bool verbose, Clock clock)
    : dSeconds_(dSeconds),
      customFn_(std::move(customFn)),
      verbose_(verbose),
      clock_(std::move(clock)) {
  if (dSeconds_ < 1)
    log::Panic("rotate logger: period must be at least 1 second, got {}", dSeconds_);
}

RotateLogger::~RotateLogger() = default;

void RotateLogger::SetOnCreateFn(OnCreateFn fn) { onCreateFn_ = std::move(fn); }

void RotateLogger::Lock() { mu_.lock(); }
void RotateLogger::Unlock() { mu_.unlock(); }

std::string RotateLogger::File() {
  std::lock_guard lock(mu_);
  return file_;
}

void RotateLogger::Println(std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 1);
  line.append(msg);
  line += '\n';
  std::lock_guard lock(mu_);
  // The clock is read under the lock, so two writers at a boundary cannot swap files back and
  // forth; rotation and write share one hold, so a line never meets a closed file.
  if (!rotate(std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count())) {
    return;  // the line is dropped: the log must not stop the traffic it records
  }
  if (const std::error_code ec = writer_.Write(line)) {
    reportOnce(
        fmt::format("rotate logger: cannot write to {}: {}; lines are dropped until one "
                    "can be written",
                    file_, net::errorText(ec)));
    return;
  }
  failing_ = false;
}

void RotateLogger::reportOnce(const std::string& message) {
  if (failing_) return;
  failing_ = true;
  log::Error("{}", message);
}

bool RotateLogger::rotate(std::int64_t now) {
  const std::int64_t ceilTs = periodStart(now, dSeconds_);
  if (fd_ && ceilTs == ceilTs_) return true;

  std::string file = customFn_(ceilTs);
  if (verbose_ && file != announced_) {  // a file that cannot be opened is named once, not per try
    log::Info("rotate logger file: {}", file);
    announced_ = file;
  }
  writer_ = FileWriter(nullptr);
  fd_.reset();  // an error closing the previous file changes nothing for the next one

  const std::string dir = dirOf(file);
  if (auto ec = makeDirs(toPath(dir))) {
    reportOnce(
        fmt::format("rotate logger: cannot create directory {} for {}: {}; lines are "
                    "dropped until it can be made",
                    dir, file, net::errorText(ec)));
    return false;
  }
  // Read and write, created if missing (0666 before the umask), every write at the end.
  std::error_code ec;
  std::FILE* f = net::openFile(file, "ab+", ec);
  if (f == nullptr) {
    reportOnce(
        fmt::format("rotate logger: cannot open {}: {}; lines are dropped until it can be "
                    "opened",
                    file, net::errorText(ec)));
    return false;
  }
  fd_.reset(f);
  writer_ = FileWriter(f);
  // Unbuffered: each line reaches the file in one write at its end.
  std::setvbuf(f, nullptr, _IONBF, 0);

  const std::int64_t size = net::fileSize(f);
  if (size < 0) {
    // Unknown content: better no header than a header in the middle of a file.
    log::Warn("rotate logger: cannot read the size of {}", file);
  } else if (size == 0 && onCreateFn_) {
    onCreateFn_(writer_);
  }

  file_ = std::move(file);
  ceilTs_ = ceilTs;
  return true;
}

}  // namespace lp::g
