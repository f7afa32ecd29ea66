/*
 * Runs a child process with its standard output and error captured through pipes, and offers small
 * loopback helpers to talk HTTP to it. Each pipe is read by its own thread, which appends to a
 * string under one shared mutex and wakes the waiters; a pipe held undrained gets its thread only
 * from drain(). The exit code is reaped once and remembered, after the running readers have
 * finished, so their output is complete once wait() gives a code.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace lp::test {

Child::Child(const std::string& path, const std::vector<std::string>& args, Undrained undrained) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of other children spawned meanwhile; a stray copy of a
  // write end would hold back the end of file that pump() waits for.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so 1 and 2 survive the exec while the original ends
  // close.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends: read() in pump() sees end of file only when no writer is
  // left, and the joins in wait() depend on that.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  if (undrained == Undrained::out) {
    heldFd_ = outPipe[0], heldInto_ = &out_, heldThread_ = &outThread_;
  } else {
    outThread_ = std::thread([this, fd = outPipe[0]] { pump(fd, out_); });
  }
  if (undrained == Undrained::err) {
    heldFd_ = errPipe[0], heldInto_ = &err_, heldThread_ = &errThread_;
  } else {
    errThread_ = std::thread([this, fd = errPipe[0]] { pump(fd, err_); });
  }
}

void Child::drain() {
  if (heldFd_ < 0) return;
  *heldThread_ = std::thread([this, fd = heldFd_] { pump(fd, *heldInto_); });
  // The new thread closes the descriptor itself, so the destructor must no longer see it; a second
  // drain() does nothing.
  heldFd_ = -1;
}

Child::~Child() {
  // A reaped pid may already belong to another process, so it is signalled only while no exit code
  // is known.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (heldFd_ >= 0) close(heldFd_);
}

void Child::pump(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    // Read without the lock, so that out(), err() and the waiters are not blocked while the child
    // is silent.
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

void Child::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The output pipes close with the child: take everything it wrote before answering.
      if (outThread_.joinable()) outThread_.join();
      if (errThread_.joinable()) errThread_.join();
      return exit_;
    }
    // Checked after waitpid, so even a zero limit gets one look at the child.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Child::waitFor(const std::string& which, const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call out() or err() on the same child.
  return cv_.wait_for(lock, limit, [&] { return pred(which == "out" ? out_ : err_); });
}

bool Child::waitErr(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds limit) {
  return waitFor("err", pred, limit);
}

bool Child::waitOut(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds limit) {
  return waitFor("out", pred, limit);
}

int freePort() {
  // The proxy listens for TCP and UDP on one port: both must be free. A busy machine holds many
  // UDP sockets on ports the TCP side does not see.
  for (int attempt = 0;; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int ufd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then writes the chosen port into the address that
    // the UDP bind tries next.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const bool udpFree = bind(ufd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(ufd);
    close(fd);
    if (udpFree || attempt == 50) return ntohs(a.sin_port);
  }
}

std::string rawHttp(int port, const std::string& request, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round, so the limit covers the whole answer and not each piece.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

std::string postRequest(const std::string& path, const std::string& body,
                        const std::string& extraHeaders) {
  // Each extra header must bring its own line end, because the blank line follows directly.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string httpBody(const std::string& answer) {
  const auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

int httpStatus(const std::string& answer) {
  // In "HTTP/1.1 200 OK" the code sits at positions 9 to 11, hence the 12 characters; an empty
  // answer gives 0.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace lp::test
