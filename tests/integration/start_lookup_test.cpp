// A start whose names wait on the resolver, through the real binary in a network of the test's own
// whose resolver never answers: the lookup holds no lock that /status, /stop or /kill need, and a
// stop while the UDP half still looks up the server frees the port at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/netns.h"
#include "support/proxy.h"
#include "support/temp_dir.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

const std::string kNotRunning =
    R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})"
    "\n";

// The test's network: only loopback, and /etc/resolv.conf naming 127.0.0.1, where the test holds
// port 53 and reads the queries without answering them, so every name lookup of the binary waits
// for the resolver's own timeouts, unless the test answers the queries it holds.
class SilentResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = makeTempDir("resolver");
    const auto conf = dir / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\n";
    ns_.emplace(std::vector<NetNamespace::Bind>{{conf.string(), "/etc/resolv.conf"}});
    if (!ns_->refused().empty()) GTEST_SKIP() << ns_->refused();
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok());
    dns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(dns_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }

  void TearDown() override {
    if (dns_ >= 0) ::close(dns_);
    inside_.reset();  // on the thread that entered, before the namespace goes
    ns_.reset();
  }

  // Whether a query reached the resolver within the limit (it is read and held, unanswered).
  bool queried(std::chrono::milliseconds limit) {
    pollfd p{dns_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    Query q;
    const ssize_t n = ::recvfrom(dns_, q.bytes, sizeof q.bytes, 0,
                                 reinterpret_cast<sockaddr*>(&q.from), &q.fromLen);
    if (n < 12) return false;
    q.size = static_cast<std::size_t>(n);
    held_.push_back(q);
    return true;
  }

  // Answers the held queries and those that follow within the limit, until both an address
  // (A) and an IPv6 address (AAAA) query were answered: A with 127.0.0.1, AAAA with nothing.
  bool answerLoopback(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool a = false, aaaa = false;
    while (!(a && aaaa)) {
      while (!held_.empty()) {
        const Query q = held_.back();
        held_.pop_back();
        const int type = answer(q);
        a = a || type == 1;
        aaaa = aaaa || type == 28;
      }
      if (a && aaaa) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !queried(left)) return false;
    }
    return true;
  }

  std::optional<NetNamespace> ns_;
  std::optional<NetNamespace::Inside> inside_;
  int dns_ = -1;

 private:
  struct Query {
    unsigned char bytes[512];
    std::size_t size = 0;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
  };

  // Sends the answer to one query (RFC 1035 §4.1: the header and question echoed, one A record
  // or none); returns the query's type, or 0 when it could not be read.
  int answer(const Query& q) {
    std::size_t at = 12;
    while (at < q.size && q.bytes[at] != 0) at += 1u + q.bytes[at];
    if (at + 5 > q.size) return 0;
    const std::size_t questionEnd = at + 5;
    const int type = q.bytes[at + 1] << 8 | q.bytes[at + 2];
    std::string out(reinterpret_cast<const char*>(q.bytes), questionEnd);
    out[2] = '\x81';             // a response, recursion desired
    out[3] = '\x80';             // recursion available, no error
    out[7] = type == 1 ? 1 : 0;  // answers
    out[8] = out[9] = out[10] = out[11] = 0;
    if (type == 1)
      out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    ::sendto(dns_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from),
             q.fromLen);
    return type;
  }

  std::vector<Query> held_;
};

std::string startBody(const std::string& localAddr, const std::string& serverAddr, int port) {
  return R"({"server_addr":")" + serverAddr +
         R"(","server_port":8388,"method":"dummy","password":"x","local_addr":")" + localAddr +
         R"(","local_port":)" + std::to_string(port) + R"(,"uid":1,"company_id":1})";
}

TEST_F(SilentResolver, StatusStopAndKillAnswerWhileAStartWaitsForItsListenName) {
  LocalProxy proxy(kBin, ns_->prefix());
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  const int port = freePort();

  std::string started;
  std::thread starting([&, control = proxy.port()] {
    started = rawHttp(
        control, postRequest("/start", startBody("never.invalid.example", "127.0.0.1", port)), 30s);
  });
  const bool waiting = queried(10s);
  EXPECT_TRUE(waiting) << "the start never asked the resolver";
  if (waiting) {
    // A second's wait is a bound on a lock, not a measure of speed: the resolver's own timeouts
    // are several seconds.
    EXPECT_EQ(httpBody(proxy.post("/status", "", 1s)), kNotRunning);
    EXPECT_EQ(httpBody(proxy.post("/stop", "", 1s)),
              R"({"code":201,"message":"VPN未启动","status":"not start yet"})"
              "\n");
    proxy.post("/kill", "{}", 1s);
    EXPECT_TRUE(proxy.child().wait(5s).has_value()) << "/kill did not end the process";
  }
  if (!proxy.child().wait(0ms)) proxy.child().signal(SIGKILL);  // ends the start's exchange too
  starting.join();
}

// Two starts, the first waiting for its listen name: the second starts, and the first, once its
// name is found, finds the second's run instead of starting another.
TEST_F(SilentResolver, OfTwoStartsTheOneWhoseLookupEndsFirstStartsAlone) {
  LocalProxy proxy(kBin, ns_->prefix());
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  const int port = freePort();

  std::string first;
  std::thread starting([&, control = proxy.port()] {
    first = rawHttp(control, postRequest("/start", startBody("pending.example", "127.0.0.1", port)),
                    30s);
  });
  const bool waiting = queried(10s);
  EXPECT_TRUE(waiting) << "the start never asked the resolver";
  if (waiting) {
    EXPECT_EQ(httpBody(proxy.post("/start", startBody("127.0.0.1", "127.0.0.1", port), 1s)),
              std::string(R"({"code":200,"message":"启动成功，监听地址：127.0.0.1:)") +
                  std::to_string(port) + R"(","status":"success"})" + "\n");
    EXPECT_TRUE(answerLoopback(5s)) << "the resolver was not asked for both families";
  }
  starting.join();
  EXPECT_EQ(httpBody(first),
            R"({"code":201,"message":"VPN已启动，请忽重复启动","status":"already started"})"
            "\n")
      << proxy.child().err();
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
  EXPECT_TRUE(eventually([&] { return portFree(port); }, 5s)) << "a second run holds the port";
}

TEST_F(SilentResolver, StopWhileTheUdpHalfLooksUpTheServerFreesThePortAtOnce) {
  LocalProxy proxy(kBin, ns_->prefix());
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  const int port = freePort();
  const std::string success =
      std::string(R"({"code":200,"message":"启动成功，监听地址：127.0.0.1:)") +
      std::to_string(port) + R"(","status":"success"})" + "\n";

  ASSERT_EQ(httpBody(proxy.post("/start", startBody("127.0.0.1", "never.invalid.example", port))),
            success);
  ASSERT_TRUE(queried(10s)) << "the UDP half never asked the resolver";
  ASSERT_EQ(httpStatus(proxy.post("/stop")), 200);
  EXPECT_EQ(httpBody(proxy.post("/start", startBody("127.0.0.1", "127.0.0.1", port))), success)
      << proxy.child().err();
}

}  // namespace
}  // namespace lp::test
