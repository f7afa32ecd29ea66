// The real binary under hostile conditions: control clients that stall or break off, and a SOCKS
// listener that runs out of file descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = LOCALPROXY_BIN;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A loopback TCP connection, closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) reset();
  }
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads exactly n bytes unless the peer ends first or the limit passes.
  std::string recv(std::size_t n, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Whether the peer still holds the connection open (no end of stream, no error waiting).
  bool open() {
    char c;
    const ssize_t got = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
};

// localproxy on a free control port, started through `prefix` (a program that execs the rest).
class Proxy {
 public:
  explicit Proxy(std::vector<std::string> prefix = {}) : port_(freePort()) {
    std::string path = kBin;
    std::vector<std::string> args{"-p", std::to_string(port_)};
    if (!prefix.empty()) {
      path = prefix.front();
      prefix.erase(prefix.begin());
      prefix.push_back(kBin);
      args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    child_ = std::make_unique<Child>(path, args);
    ready_ =
        child_->waitErr([](const std::string& e) { return contains(e, " http listen on: "); }, 10s);
    for (int i = 0; i < 200 && ready_ && rawHttp(port_, postRequest("/status", "")).empty(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  Child& child() { return *child_; }
  std::string post(const std::string& path, const std::string& body = "",
                   std::chrono::milliseconds limit = 10s) {
    return rawHttp(port_, postRequest(path, body), limit);
  }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

const std::string kStatus =
    R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})";

// Clients that send half a request and wait, or break off in the middle, hold one of the server's
// threads each until its read timeout (5 s) at most; everyone else is answered meanwhile.
TEST(ControlFaults, StalledAndBrokenClientsDoNotDelayOthers) {
  Proxy p;
  ASSERT_TRUE(p.ready()) << p.child().err();

  const std::vector<std::string> halves = {
      "POST /status HTTP/1.1\r\nHost: local",                                     // inside a header
      "POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200\r\n\r\n{",  // inside the body
      "POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{",
  };
  std::vector<Socket> stalled;
  for (const auto& half : halves) {
    Socket s(p.port());
    ASSERT_TRUE(s.ok() && s.send(half));
    stalled.push_back(std::move(s));
  }
  for (const auto& half : halves) {  // the same, broken off
    Socket s(p.port());
    ASSERT_TRUE(s.ok() && s.send(half));
  }

  for (int i = 0; i < 3; ++i) {
    const auto begin = Clock::now();
    const std::string answer = p.post("/status", "", 4s);
    EXPECT_EQ(httpStatus(answer), 200) << answer;
    EXPECT_EQ(httpBody(answer), kStatus + "\n");
    EXPECT_LT(Clock::now() - begin, 2s);
  }
  // The answers came while the stalled clients were still waiting on their requests.
  for (auto& s : stalled) EXPECT_TRUE(s.open());

  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at the last ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

const std::string kGreeting("\x05\x01\x00", 3);
const std::string kMethodChoice("\x05\x00", 2);
const std::string kConnect("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10);  // 127.0.0.1:9
const std::string kConnectReply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// With its descriptors used up, the SOCKS listener waits for some to free up instead of spinning
// on a failing accept, and serves new clients once they have.
TEST(SocksFaults, AcceptRecoversWhenDescriptorsFreeUp) {
  // A low hard limit: localproxy raises its soft limit to the hard one at start.
  Proxy p({"/usr/bin/prlimit", "--nofile=64:64"});
  ASSERT_TRUE(p.ready()) << p.child().err();
  const int socksPort = freePort();
  const std::string started = p.post(
      "/start", R"({"server_addr":"127.0.0.1","server_port":9,"method":"DUMMY","password":"x",)"
                R"("local_addr":"127.0.0.1","local_port":)" +
                    std::to_string(socksPort) + R"(,"uid":1,"company_id":1})");
  ASSERT_EQ(httpStatus(started), 200) << started;

  // The listener opens on the proxy's thread a moment after the answer.
  for (int i = 0; i < 100 && !Socket(socksPort).ok(); ++i) std::this_thread::sleep_for(20ms);

  // More clients than the process has descriptors; each finished greeting holds one.
  std::vector<Socket> held;
  int served = 0, waiting = 0;
  for (int i = 0; i < 100 && waiting < 4; ++i) {
    Socket s(socksPort);
    if (!s.ok()) break;
    s.send(kGreeting);
    if (s.recv(2, 300ms) == kMethodChoice) {
      ++served;
    } else {
      ++waiting;
    }
    held.push_back(std::move(s));
  }
  ASSERT_GT(served, 0);
  ASSERT_LT(served, 64) << "accept never ran out of descriptors";

  // Clients are waiting in the backlog and accept keeps failing: the loop must sleep between
  // tries, not spin. A spinning loop burns the whole second; the bound is generous.
  const long before = cpuTicks(p.child().pid());
  std::this_thread::sleep_for(1s);
  const long spent = cpuTicks(p.child().pid()) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "ticks in one second: " << spent;

  held.clear();
  Socket fresh(socksPort);
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.send(kGreeting));
  EXPECT_EQ(fresh.recv(2, 5s), kMethodChoice);
  ASSERT_TRUE(fresh.send(kConnect));
  EXPECT_EQ(fresh.recv(kConnectReply.size(), 5s), kConnectReply);
  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace lp::test
