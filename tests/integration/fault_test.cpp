// The real binary under hostile conditions: control clients that stall or break off, a SOCKS
// listener that runs out of file descriptors, a local port that another program holds, starts and
// stops that storm in while clients shake hands, and a logout address that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = LOCALPROXY_BIN;
const std::string kPeer = LOCALPROXY_PEER;

const std::string kStatus =
    R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})";

// Clients that send half a request and wait, or break off in the middle, hold only their own
// connection, until its deadline at most; everyone else is answered meanwhile.
TEST(ControlFaults, StalledAndBrokenClientsDoNotDelayOthers) {
  LocalProxy p(kBin);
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
  LocalProxy p(kBin, {"/usr/bin/prlimit", "--nofile=64:64"});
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

const std::string kStarted = R"({"code":200,"message":"启动成功，监听地址：127.0.0.1:)";
const std::string kAlreadyStarted =
    R"({"code":201,"message":"VPN已启动，请忽重复启动","status":"already started"})";
const std::string kStopped = R"({"code":200,"message":"停止成功","status":"success"})";
const std::string kNotStarted = R"({"code":201,"message":"VPN未启动","status":"not start yet"})";

// Carries one TCP exchange and one datagram through the proxy's port to the echo servers.
void expectCarriesTcp(int localPort, EchoServer& echo) {
  Socket c = socksConnect(localPort, "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("over tcp"));
  EXPECT_EQ(c.recv(8, 10s), "over tcp");
}
void expectCarriesUdp(int localPort, EchoServer& echo) {
  const std::string target = "127.0.0.1:" + std::to_string(echo.udpPort());
  EXPECT_EQ(socksUdp(localPort, target, "over udp"), socksUdpDatagram(target, "over udp"));
}

// A local port that another program holds. The start still answers success: the listeners open
// after the answer and say why they cannot only in the log, and /status says running until a
// stop. The half of the run that could open serves meanwhile, and once the port is free again a
// new start serves both.
struct TakenCase {
  const char* name;
  int type;  // which half of the port another program holds
  const char* logLine;
};

class TakenLocalPort : public ::testing::TestWithParam<TakenCase> {};

TEST_P(TakenLocalPort, TheOtherHalfServesAndANewStartServesBoth) {
  const TakenCase& c = GetParam();
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  FarPeer peer(kPeer, "aes-128-gcm");
  ASSERT_GT(peer.port(), 0) << peer.child().err();
  EchoServer echo;

  const int port = freePort();
  Socket holder = Socket::adopt(::socket(AF_INET, c.type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (c.type == SOCK_STREAM) {
    ASSERT_EQ(::listen(holder.fd(), 4), 0);
  }

  const std::string body = startBody("aes-128-gcm", peer.port(), port);
  const std::string started = proxy.post("/start", body);
  EXPECT_EQ(httpStatus(started), 200);
  EXPECT_TRUE(contains(httpBody(started), kStarted)) << started;
  EXPECT_TRUE(
      proxy.child().waitErr([&](const std::string& e) { return contains(e, c.logLine); }, 5s))
      << proxy.child().err();
  EXPECT_TRUE(proxy.running());
  if (c.type == SOCK_STREAM) {
    expectCarriesUdp(port, echo);
  } else {
    expectCarriesTcp(port, echo);
  }
  EXPECT_EQ(httpBody(proxy.post("/stop")), kStopped + "\n");
  EXPECT_FALSE(proxy.running());

  holder.reset();
  ASSERT_TRUE(contains(httpBody(proxy.post("/start", body)), kStarted));
  expectCarriesTcp(port, echo);
  expectCarriesUdp(port, echo);
  EXPECT_EQ(httpBody(proxy.post("/stop")), kStopped + "\n");
  EXPECT_EQ(proxy.child().wait(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, TakenLocalPort,
    ::testing::Values(TakenCase{"Tcp", SOCK_STREAM, "failed to listen on 127.0.0.1:"},
                      TakenCase{"Udp", SOCK_DGRAM, "UDP local listen error: "}),
    [](const auto& p) { return std::string(p.param.name); });

// Two controllers start and stop at once, over and over, while clients keep opening connections
// that are in the middle of their handshake. Every answer is one of the documented ones, every
// start gets its listeners, /status tells the truth afterwards, the port is free after the last
// stop, and the process still serves.
TEST(ControlFaults, StartStopStormsWhileClientsShakeHands) {
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  FarPeer peer(kPeer, "aes-128-gcm");
  ASSERT_GT(peer.port(), 0) << peer.child().err();
  EchoServer echo;
  const int port = freePort();
  const std::string body = startBody("aes-128-gcm", peer.port(), port);

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  const std::string handshakes[] = {
      "\x05",                             // inside the greeting
      kGreeting,                          // before the request
      kGreeting + kConnect.substr(0, 6),  // inside the request
      kGreeting + "\x05\x01\x00\x01\x7f\x00\x00\x01" + std::string("\x00\x09", 2),  // whole
  };
  for (const auto& h : handshakes) {
    clients.emplace_back([&stop, &h, port] {
      while (!stop) {
        Socket s(port);
        if (s.ok()) {
          s.send(h);
          s.recv(2, 20ms);
        } else {
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }

  std::mutex mutex;
  std::vector<std::string> odd;
  const auto check = [&](const std::string& answer, bool start) {
    const std::string b = httpBody(answer);
    const bool known = start ? (contains(b, kStarted) || b == kAlreadyStarted + "\n")
                             : (b == kStopped + "\n" || b == kNotStarted + "\n");
    if (!known || httpStatus(answer) != 200) {
      std::lock_guard lock(mutex);
      odd.push_back(answer);
    }
  };
  std::vector<std::thread> controllers;
  for (int k = 0; k < 2; ++k) {
    controllers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        check(proxy.post("/start", body), true);
        check(proxy.post("/stop"), false);
      }
    });
  }
  for (auto& t : controllers) t.join();
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(odd.empty()) << odd.front();

  // Whatever the order was, the last stop left nothing running and nothing listening.
  EXPECT_FALSE(proxy.running());
  EXPECT_EQ(httpBody(proxy.post("/stop")), kNotStarted + "\n");
  EXPECT_TRUE(eventually([&] { return portFree(port); }, 5s)) << "a listener outlived its run";
  const std::string log = proxy.child().err();
  EXPECT_FALSE(contains(log, "failed to listen on")) << log;
  EXPECT_FALSE(contains(log, "UDP local listen error")) << log;

  ASSERT_TRUE(contains(httpBody(proxy.post("/start", body)), kStarted));
  EXPECT_TRUE(proxy.running());
  expectCarriesTcp(port, echo);
  expectCarriesUdp(port, echo);
  EXPECT_EQ(proxy.child().wait(0ms), std::nullopt);
}

// A logout address that takes the connection and never answers: the notice's bounded wait runs
// out and the process ends all the same, with exit code 0, a run still open.
TEST(ControlFaults, KillEndsWhenTheLogoutAddressNeverAnswers) {
  std::atomic<bool> reached{false};
  ScriptedServer silent([&](Socket& s, const std::atomic<bool>& stop) {
    if (!s.recv(1, 10s).empty()) reached = true;
    const auto end = Clock::now() + 30s;
    while (!stop && Clock::now() < end) {
      if (s.recv(4096, 50ms).empty() && !s.open()) break;  // the proxy went away
    }
  });
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  ASSERT_TRUE(
      contains(httpBody(proxy.post("/start", startBody("dummy", 9, freePort()))), kStarted));

  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/logout";
  std::thread killer(
      [&] { proxy.post("/kill", R"({"url":")" + url + R"(","sid":"s1","type":"pc"})", 30s); });
  // While the notice waits, the control API still answers.
  EXPECT_TRUE(eventually([&] { return reached.load(); }, 10s));
  const std::string status = proxy.post("/status", "", 2s);
  EXPECT_EQ(httpStatus(status), 200) << status;
  EXPECT_EQ(proxy.child().wait(30s), 0) << "still running after the logout wait";
  killer.join();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(contains(proxy.child().err(), "Post \"" + url + "\"")) << proxy.child().err();
}

}  // namespace
}  // namespace lp::test
