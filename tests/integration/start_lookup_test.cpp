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
// port 53 and reads the queries without ever answering them, so every name lookup of the binary
// waits for the resolver's own timeouts.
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

  // Whether a query reached the resolver within the limit (it is read and left unanswered).
  bool queried(std::chrono::milliseconds limit) {
    pollfd p{dns_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[512];
    return ::recv(dns_, buf, sizeof buf, 0) > 0;
  }

  std::optional<NetNamespace> ns_;
  std::optional<NetNamespace::Inside> inside_;
  int dns_ = -1;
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
