// Runs the real binary as a child process (POSIX), with its output captured, for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lp::test {

// An output pipe that the test holds open without reading it, as a parent that never drains the
// console does, until drain() is called.
enum class Undrained { none, out, err };

class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args,
        Undrained undrained = Undrained::none);
  ~Child();  // ends the child (SIGKILL) if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Starts reading the pipe that was held undrained.
  void drain();
  void signal(int sig);
  // Waits for the exit code (or 128 + signal); nothing when the child still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

  std::string out();  // standard output so far
  std::string err();  // standard error so far
  // Waits until `pred` holds for standard error (or output) or the limit passes.
  bool waitErr(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit);
  bool waitOut(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit);

 private:
  void pump(int fd, std::string& into);
  bool waitFor(const std::string& which, const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int heldFd_ = -1;
  std::string* heldInto_ = nullptr;
  std::thread* heldThread_ = nullptr;
  std::optional<int> exit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
};

// A port on 127.0.0.1 that was free for TCP and UDP a moment ago.
int freePort();

// One HTTP/1.1 exchange over a fresh loopback connection: sends `request` as it is and returns
// everything the server sent until it closed the connection (or the limit passed).
std::string rawHttp(int port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// A POST with a body and Connection: close.
std::string postRequest(const std::string& path, const std::string& body,
                        const std::string& extraHeaders = {});

// The body of a raw HTTP answer (after the blank line) and its status code.
std::string httpBody(const std::string& answer);
int httpStatus(const std::string& answer);

}  // namespace lp::test
