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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// A DUMMY run on a free port towards the given server; returns the SOCKS port (0 on failure).
int startDummy(LocalProxy& p, int serverPort) {
  const int socksPort = freePort();
  const std::string started =
      p.post("/start", R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(serverPort) +
                           R"(,"method":"DUMMY","password":"x","local_addr":"127.0.0.1",)"
                           R"("local_port":)" +
                           std::to_string(socksPort) + R"(,"uid":1,"company_id":1})");
  return httpStatus(started) == 200 ? socksPort : 0;
}

// A far end that holds every connection until the proxy ends it or the test does.
ScriptedServer::Script holdsOpen() {
  return [](Socket& s, const std::atomic<bool>& stop) {
    while (!stop) {
      if (s.recv(4096, 50ms).empty() && !s.open()) return;
    }
  };
}

// The descriptors a process has open.
int openDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// With its descriptors used up, the SOCKS listener waits for some to free up instead of spinning on
// a failing accept, and serves new clients once they have. SOCKS clients alone cannot use them up
// (the proxy refuses those that do not fit), but at so small a limit the control server's own
// connections can.
TEST(SocksFaults, AcceptRecoversWhenDescriptorsFreeUp) {
#ifdef LOCALPROXY_UNDEFINED_SANITIZER
  // Its vptr check opens a pipe for every type it has not seen yet at an address; with the
  // descriptor table full that fails, and it reports a valid object as a broken one.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer cannot run in a process out of descriptors";
#endif
  // A low hard limit: localproxy raises its soft limit to the hard one at start.
  constexpr int kLimit = 64;
  LocalProxy p(kBin, {"/usr/bin/prlimit", "--nofile=64:64"});
  ASSERT_TRUE(p.ready()) << p.child().err();
  ScriptedServer far(holdsOpen());
  const int socksPort = startDummy(p, far.port());
  ASSERT_NE(socksPort, 0);

  // Relayed clients (two descriptors each) as long as the proxy takes them, then control
  // connections in the middle of a request until the table is full, then clients that only greet
  // until some wait unanswered.
  const pid_t pid = p.child().pid();
  std::vector<Socket> held;
  for (int i = 0; i < kLimit; ++i) {
    Socket s(socksPort);
    ASSERT_TRUE(s.ok());
    s.send(kGreeting + kConnect);
    if (s.recv(kMethodChoice.size() + kConnectReply.size(), 5s) != kMethodChoice + kConnectReply)
      break;
    const int before = static_cast<int>(held.size());
    held.push_back(std::move(s));
    ASSERT_TRUE(eventually([&] { return far.accepted() > before; }, 5s));
  }
  ASSERT_FALSE(held.empty());
  for (int i = 0; i < kLimit && openDescriptors(pid) < kLimit; ++i) {
    const int before = openDescriptors(pid);
    Socket c(p.port());
    ASSERT_TRUE(c.ok());
    c.send("POST /status HTTP/1.1\r\n");
    held.push_back(std::move(c));
    if (!eventually([&] { return openDescriptors(pid) > before; }, 2s)) break;
  }
  int waiting = 0;
  for (int i = 0; i < 40 && waiting < 4; ++i) {
    Socket s(socksPort);
    if (!s.ok()) break;
    s.send(kGreeting);
    if (s.recv(2, 300ms) != kMethodChoice) ++waiting;
    held.push_back(std::move(s));
  }
  ASSERT_EQ(waiting, 4) << "accept never ran out of descriptors";

  // Clients are waiting in the backlog and accept keeps failing: the loop must sleep between
  // tries, not spin. A spinning loop burns the whole second; the bound is generous.
  const long before = cpuTicks(p.child().pid());
  std::this_thread::sleep_for(1s);
  const long spent = cpuTicks(p.child().pid()) - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "ticks in one second: " << spent;

  // The held clients leave; a client that comes while the proxy is still learning of it is
  // refused, and one that comes after is served.
  held.clear();
  EXPECT_TRUE(eventually(
      [&] {
        Socket fresh(socksPort);
        return fresh.ok() && fresh.send(kGreeting) && fresh.recv(2, 5s) == kMethodChoice &&
               fresh.send(kConnect) && fresh.recv(kConnectReply.size(), 5s) == kConnectReply;
      },
      10s));
  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
}

// Clients that connect and say nothing, or half a greeting, or half a request, pile up far beyond
// the descriptors the process has: connections still in their handshake may hold at most half of
// what the SOCKS side may (the oldest is closed when one more comes), so an honest client is
// still served at once.
TEST(SocksFaults, SilentClientsCannotCrowdOutAnHonestOne) {
  LocalProxy p(kBin, {"/usr/bin/prlimit", "--nofile=64:64"});
  Tunnel tunnel(p, kPeer, "aes-128-gcm");
  ASSERT_TRUE(tunnel.ok()) << tunnel.logs();
  const int socksPort = tunnel.localPort();

  const std::string halves[] = {"", "\x05", kGreeting + kConnect.substr(0, 5)};
  std::vector<Socket> silent;
  for (int i = 0; i < 150; ++i) {
    Socket s(socksPort);
    ASSERT_TRUE(s.ok());
    if (!halves[i % 3].empty()) s.send(halves[i % 3]);
    silent.push_back(std::move(s));
  }
  // The newest of them are still held: the listener keeps accepting, it does not refuse.
  EXPECT_TRUE(eventually([&] { return silent.back().open() && !silent.front().open(); }, 10s));

  Socket honest(socksPort);
  ASSERT_TRUE(honest.ok());
  ASSERT_TRUE(honest.send(socksConnectRequest(loopbackTarget(tunnel.echo().port()))));
  EXPECT_EQ(honest.recv(kSocksConnectReply.size(), 10s), kSocksConnectReply);
  ASSERT_TRUE(honest.send("served all the same"));
  EXPECT_EQ(honest.recv(19, 10s), "served all the same");
  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
}

// What a new SOCKS client saw of its request within a bounded wait.
enum class Seen { served, refused, hanging };

const char* seenName(Seen s) {
  return s == Seen::served ? "served" : s == Seen::refused ? "refused" : "left waiting";
}

void PrintTo(Seen s, std::ostream* os) { *os << seenName(s); }

struct Tried {
  Seen seen;
  Socket socket;
};

// Sends request on a fresh connection and waits for `answer` bytes: served when they all came,
// refused when the connection ended first, left waiting when neither happened in time.
Tried trySocks(int port, const std::string& request, std::size_t answer) {
  Socket s(port);
  if (!s.ok()) return {Seen::refused, std::move(s)};
  s.send(request);  // a connection closed already fails the send; the read below says so
  const std::string got = s.recv(answer, 5s);
  if (got.size() == answer) return {Seen::served, std::move(s)};
  return {s.open() ? Seen::hanging : Seen::refused, std::move(s)};
}

// Clients that hold their connections, idle CONNECTs (each with its connection to the far end)
// and idle UDP ASSOCIATE connections, take all that the proxy lets them. Past that a new client is
// refused at once (its connection ends), never left waiting in the listener's backlog, and the
// control port still answers with its own 64 connections open. Once clients leave, new ones are
// served again.
TEST(SocksFaults, HeldClientsLeaveRoomForTheControlPortAndNewClients) {
  constexpr int kLimit = 256;
  LocalProxy p(kBin, {"/usr/bin/prlimit", "--nofile=256:256"});
  Tunnel tunnel(p, kPeer, "aes-128-gcm");
  ASSERT_TRUE(tunnel.ok()) << tunnel.logs();
  const int socksPort = tunnel.localPort();
  const std::string connect = socksConnectRequest(loopbackTarget(tunnel.echo().port()));
  const std::string associate =
      kGreeting + std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  const std::size_t answer = kSocksConnectReply.size();  // the same length for both requests

  // More clients than the process has descriptors, unless the proxy refuses some first.
  std::vector<Socket> held;
  Seen last = Seen::served;
  for (int i = 0; i < kLimit && last == Seen::served; ++i) {
    const bool connects = i % 2 == 0;
    Tried t = trySocks(socksPort, connects ? connect : associate, answer);
    last = t.seen;
    if (last != Seen::served) break;
    if (connects) {
      ASSERT_TRUE(t.socket.send("held"));
      ASSERT_EQ(t.socket.recv(4, 5s), "held") << "client " << i;
    }
    held.push_back(std::move(t.socket));
  }
  ASSERT_EQ(last, Seen::refused) << "the client after " << held.size() << " held ones was "
                                 << seenName(last);
  ASSERT_GE(held.size(), 2u) << "both kinds are served";

  // The control server's 64 connections at once: 63 in the middle of a request, and a status
  // request.
  std::vector<Socket> control;
  for (int i = 0; i < 63; ++i) {
    Socket c(p.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("POST /status HTTP/1.1\r\n"));
    control.push_back(std::move(c));
  }
  const std::string status = p.post("/status", "", 5s);
  EXPECT_EQ(httpStatus(status), 200) << status;
  EXPECT_TRUE(contains(httpBody(status), "\"running\":true")) << status;
  control.clear();

  for (int i = 0; i < 4; ++i) {
    const Seen seen = trySocks(socksPort, i % 2 == 0 ? connect : associate, answer).seen;
    EXPECT_NE(seen, Seen::hanging) << "extra client " << i;
  }

  // Two of each kind leave; their room comes back as the proxy learns of it.
  for (std::size_t i = 0; i < 4; ++i) held[i].reset();
  EXPECT_TRUE(eventually(
      [&] {
        Tried t = trySocks(socksPort, connect, answer);
        return t.seen == Seen::served && t.socket.send("again") && t.socket.recv(5, 5s) == "again";
      },
      10s));
  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
}

const std::string kStarted = R"({"code":200,"message":"启动成功，监听地址：127.0.0.1:)";
const std::string kAlreadyStarted =
    R"({"code":201,"message":"VPN已启动，请忽重复启动","status":"already started"})";
const std::string kStopped = R"({"code":200,"message":"停止成功","status":"success"})";
const std::string kNotStarted = R"({"code":201,"message":"VPN未启动","status":"not start yet"})";

// A start whose endpoint cannot open: another program holds the port (its TCP or only its UDP
// half), the address is not on this machine, or the port is out of range. The start opens both
// halves before it answers, so it answers the failure with its reason, writes the listener's log
// line, leaves nothing open, and changes nothing: not the running state, not the identity that
// tags connections. Once the cause is gone, a start serves both halves.
struct CannotOpenCase {
  const char* name;
  int holds;            // which half of the port another program holds (0: none)
  const char* host;     // local_addr of the start
  bool outOfRange;      // local_port 70000
  const char* error;    // the reason in the answer and in the log line
  const char* logLine;  // before the reason; "%" stands for the port
};

void PrintTo(const CannotOpenCase& c, std::ostream* os) { *os << c.name; }

class StartThatCannotOpen : public ::testing::TestWithParam<CannotOpenCase> {};

TEST_P(StartThatCannotOpen, AnswersTheReasonAndChangesNothing) {
  const CannotOpenCase& c = GetParam();
  Tunnel tunnel(kBin, kPeer, "aes-128-gcm", Tunnel::Start::later);
  LocalProxy& proxy = tunnel.proxy();
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  ASSERT_GT(tunnel.peer().port(), 0) << tunnel.logs();

  const int port = tunnel.localPort();
  Socket holder = Socket::adopt(c.holds != 0 ? ::socket(AF_INET, c.holds | SOCK_CLOEXEC, 0) : -1);
  if (c.holds != 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (c.holds == SOCK_STREAM) {
      ASSERT_EQ(::listen(holder.fd(), 4), 0);
    }
  }

  const std::string localPort = c.outOfRange ? "70000" : std::to_string(port);
  const std::string failing =
      R"({"server_addr":"127.0.0.1","server_port":)" + std::to_string(tunnel.peer().port()) +
      R"(,"method":"aes-128-gcm","password":"secret pass","local_addr":")" + c.host +
      R"(","local_port":)" + localPort + R"(,"uid":4242,"company_id":7})";
  const std::string refused = proxy.post("/start", failing);
  EXPECT_EQ(httpStatus(refused), 500);
  EXPECT_EQ(httpBody(refused), std::string(R"({"code":500,"message":"本地代理启动失败: )") +
                                   c.error + R"(","status":"fail"})" + "\n");
  std::string line = std::string(c.logLine) + c.error;
  if (const auto at = line.find('%'); at != std::string::npos) line.replace(at, 1, localPort);
  EXPECT_TRUE(proxy.child().waitErr([&](const std::string& e) { return contains(e, line); }, 5s))
      << proxy.child().err();
  EXPECT_FALSE(proxy.running());
  EXPECT_EQ(httpBody(proxy.post("/stop")), kNotStarted + "\n");
  EXPECT_FALSE(contains(proxy.child().err(), "\"uid\":4242")) << "the identity changed";

  holder.reset();
  EXPECT_TRUE(eventually([&] { return portFree(port); }, 5s)) << "a half of the failed start";
  ASSERT_TRUE(contains(httpBody(tunnel.start()), kStarted));
  EXPECT_EQ(tunnel.echoTcp("over tcp"), "over tcp");
  EXPECT_EQ(tunnel.echoUdp("over udp"), "over udp");
  EXPECT_EQ(httpBody(proxy.post("/stop")), kStopped + "\n");
  EXPECT_EQ(proxy.child().wait(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartThatCannotOpen,
    ::testing::Values(CannotOpenCase{"TcpTaken", SOCK_STREAM, "127.0.0.1", false,
                                     "Address already in use", "failed to listen on 127.0.0.1:%: "},
                      CannotOpenCase{"UdpTaken", SOCK_DGRAM, "127.0.0.1", false,
                                     "Address already in use", "UDP local listen error: "},
                      CannotOpenCase{"AddressNotHere", 0, "203.0.113.1", false,
                                     "Cannot assign requested address",
                                     "failed to listen on 203.0.113.1:%: "},
                      CannotOpenCase{"PortOutOfRange", 0, "127.0.0.1", true, "Invalid argument",
                                     "failed to listen on 127.0.0.1:%: "}),
    test::ByName());

// Two controllers start and stop at once, over and over, while clients keep opening connections
// that are in the middle of their handshake. Every answer is one of the documented ones, every
// start gets its listeners, /status tells the truth afterwards, the port is free after the last
// stop, and the process still serves.
TEST(ControlFaults, StartStopStormsWhileClientsShakeHands) {
  Tunnel tunnel(kBin, kPeer, "aes-128-gcm", Tunnel::Start::later);
  LocalProxy& proxy = tunnel.proxy();
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  ASSERT_GT(tunnel.peer().port(), 0) << tunnel.logs();
  const int port = tunnel.localPort();
  const std::string body = tunnel.startBody();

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
  EXPECT_EQ(tunnel.echoTcp("over tcp"), "over tcp");
  EXPECT_EQ(tunnel.echoUdp("over udp"), "over udp");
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
