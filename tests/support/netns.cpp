#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

namespace lp::test {
namespace {

using namespace std::chrono_literals;

// The program's full path along PATH (posix_spawn does not search), or "" when there is none.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// One word for sh, whatever it holds.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

NetNamespace::NetNamespace(std::vector<Bind> binds) {
  const std::string unshare = findProgram("unshare");
  for (const char* needed : {"unshare", "nsenter", "ip", "tail"}) {
    if (findProgram(needed).empty()) {
      refused_ = std::string("no ") + needed + " program on this machine";
      return;
    }
  }
  std::string script = "ip link set lo up";
  for (const Bind& b : binds)
    script += " && mount --bind " + shellQuote(b.file) + " " + shellQuote(b.over);
  // The holder ends with the test process, even one that crashed.
  script += " && echo ready && exec tail -f --pid=" + std::to_string(::getpid()) + " /dev/null";
  holder_ = std::make_unique<Child>(
      unshare, std::vector<std::string>{"--net", "--mount", "sh", "-c", script});
  // Ready, or refused (the holder then ends at once with the reason on its standard error).
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < end) {
    ready = holder_->waitOut(
        [](const std::string& out) { return out.find("ready\n") != std::string::npos; }, 50ms);
    if (!ready && holder_->wait(0ms).has_value()) break;
  }
  if (!ready) {
    holder_->wait(1s);
    std::string why = holder_->err();
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    refused_ = "the system refused a network namespace (needs root or CAP_SYS_ADMIN): " + why;
    return;
  }
  pid_ = holder_->pid();
}

NetNamespace::~NetNamespace() = default;  // the holder is ended, and the namespaces with it

std::vector<std::string> NetNamespace::prefix() const {
  const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/";
  return {findProgram("nsenter"), "--net=" + ns + "net", "--mount=" + ns + "mnt", "--"};
}

NetNamespace::Inside::Inside(const NetNamespace& ns) {
  if (ns.pid_ < 0) return;
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string there = "/proc/" + std::to_string(ns.pid_) + "/ns/net";
  const int fd = ::open(there.c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

NetNamespace::Inside::~Inside() {
  if (ok_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace lp::test
