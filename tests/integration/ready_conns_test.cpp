// Ready connections to the server, through the real binary, against a scripted far end that
// records every connection it accepts: which client connection rides which server connection,
// what bytes arrive, in how many segments the first flight came, and when the proxy ends them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <linux/tcp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

// Segments with data that a socket has received so far.
unsigned dataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_data_segs_in;
}

// A far end for the "dummy" method (no cipher: the stream is the tagged target, then the
// client's bytes). Each connection it accepts is listed in order; once its first bytes come it
// reads the tagged target, the client's first `payload` bytes, counts the segments they took,
// echoes them, and echoes the rest until the proxy ends the connection.
class RecordingFarEnd {
 public:
  struct Conn {
    int proxyPort = 0;       // the proxy's end of it
    bool carried = false;    // a client's stream came over it
    std::string target;      // the tagged target, as it came
    std::string firstBytes;  // the client's first payload bytes
    unsigned flightSegments = 0;
    bool ended = false;  // the proxy ended it
  };

  explicit RecordingFarEnd(std::size_t payload)
      : server_([this, payload](Socket& s, const std::atomic<bool>& stop) {
          serve(s, stop, payload);
        }) {}

  int port() const { return server_.port(); }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }
  std::vector<Conn> conns() {
    std::lock_guard lock(mutex_);
    return conns_;
  }
  bool waitFor(const std::function<bool(const std::vector<Conn>&)>& pred) {
    return eventually([&] { return pred(conns()); }, 5s);
  }

 private:
  void serve(Socket& s, const std::atomic<bool>& stop, std::size_t payload) {
    std::size_t me = 0;
    {
      std::lock_guard lock(mutex_);
      me = conns_.size();
      Conn c;
      c.proxyPort = peerPort(s.fd());
      conns_.push_back(c);
    }
    auto update = [&](auto f) {
      std::lock_guard lock(mutex_);
      f(conns_[me]);
    };
    // A ready connection waits here, carrying nothing, until it is used or ended.
    for (;;) {
      if (stop) return;
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) break;
    }
    char one = 0;
    if (::recv(s.fd(), &one, 1, MSG_PEEK) <= 0) return update([](Conn& c) { c.ended = true; });
    const std::string head = s.recv(7, 5s);     // type, IPv4 address, port
    const std::string tagHead = s.recv(3, 5s);  // 1, then the sealed token's length
    std::size_t tagLen = 0;
    if (tagHead.size() == 3)
      tagLen =
          static_cast<unsigned char>(tagHead[1]) * 256u + static_cast<unsigned char>(tagHead[2]);
    const std::string tag = s.recv(tagLen, 5s);
    const std::string first = s.recv(payload, 5s);
    const unsigned segments = dataSegmentsIn(s.fd());
    update([&](Conn& c) {
      c.carried = true;
      c.target = head + tagHead + tag;
      c.firstBytes = first;
      c.flightSegments = segments;
    });
    s.send(first);
    while (!stop) {
      const Ending e = s.waitEnd(100ms);
      if (!e.data.empty()) s.send(e.data);
      if (e.ended) break;
    }
    update([](Conn& c) { c.ended = true; });
  }

  std::mutex mutex_;
  std::vector<Conn> conns_;
  ScriptedServer server_;  // last: its threads stop before the list goes
};

std::string startBody(int serverPort, int localPort, const std::string& spare) {
  std::string body = test::startBody("dummy", serverPort, localPort);
  if (!spare.empty()) body.insert(body.size() - 1, ",\"spare_conns\":" + spare);
  return body;
}

// A client that sends its greeting, its CONNECT and its first bytes in one write, and reads the
// two answers and the echo; not ok() when any of that failed.
Socket pipelinedClient(int socksPort, const std::string& payload) {
  Socket s(socksPort);
  if (!s.ok() || !s.send(socksConnectRequest(loopbackTarget(9)) + payload) ||
      s.recv(kSocksConnectReply.size(), 5s) != kSocksConnectReply ||
      s.recv(payload.size(), 5s) != payload)
    s.reset();
  return s;
}

struct ProxyRun {
  explicit ProxyRun(const std::string& spare, std::size_t payload = 8) : farEnd(payload) {
    ok = p.ready() &&
         httpStatus(p.post("/start", startBody(farEnd.port(), socksPort, spare))) == 200;
  }
  ~ProxyRun() { p.post("/stop"); }
  LocalProxy p{kBin};
  RecordingFarEnd farEnd;
  int socksPort = freePort();
  bool ok = false;
};

TEST(ReadyConnectionsEndToEnd, TheNextClientRidesOneOpenedBeforeIt) {
  ProxyRun run("1");
  ASSERT_TRUE(run.ok) << run.p.child().err();
  Socket a = pipelinedClient(run.socksPort, "client-A");
  ASSERT_TRUE(a.ok());
  // The first connection dialled; one more stands ready behind it, carrying nothing.
  ASSERT_TRUE(run.farEnd.waitFor([](const auto& c) { return c.size() == 2; }));
  const std::size_t openBeforeB = run.farEnd.count();

  Socket b = pipelinedClient(run.socksPort, "client-B");
  ASSERT_TRUE(b.ok());
  const auto conns = run.farEnd.conns();
  std::size_t carriedB = conns.size();
  for (std::size_t i = 0; i < conns.size(); ++i)
    if (conns[i].firstBytes == "client-B") carriedB = i;
  ASSERT_LT(carriedB, conns.size());
  EXPECT_LT(carriedB, openBeforeB) << "B waited for a connection made for it";

  // Whether ready or freshly dialled, the first flight (target, tag, the client's first bytes)
  // came in one segment, and the taken connection was replaced.
  for (const auto& c : conns) {
    if (!c.carried) continue;
    EXPECT_EQ(c.flightSegments, 1u) << c.firstBytes;
  }
  EXPECT_TRUE(run.farEnd.waitFor([](const auto& c) { return c.size() == 3; }));
}

// The same client stream gives the same bytes at the far end over a ready connection as over a
// freshly dialled one (the sealed token differs in its IV only, so in its bytes but not its
// length).
TEST(ReadyConnectionsEndToEnd, CarryTheSameBytesAsAFreshDial) {
  std::vector<std::string> seen;
  for (const char* spare : {"0", "2"}) {
    SCOPED_TRACE(std::string("spare_conns ") + spare);
    ProxyRun run(spare);
    ASSERT_TRUE(run.ok) << run.p.child().err();
    Socket warmUp = pipelinedClient(run.socksPort, "warm-up!");
    ASSERT_TRUE(warmUp.ok());
    if (std::string(spare) != "0") {
      ASSERT_TRUE(run.farEnd.waitFor([](const auto& x) { return x.size() == 3; }));
    }
    Socket c = pipelinedClient(run.socksPort, "the-same");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("and more"));
    ASSERT_EQ(c.recv(8, 5s), "and more");
    for (const auto& conn : run.farEnd.conns()) {
      if (conn.firstBytes != "the-same") continue;
      std::string masked = conn.target.substr(0, 10) + std::to_string(conn.target.size());
      seen.push_back(masked + "|" + conn.firstBytes);
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
}

// Whatever the method, the salt or IV, the sealed target and the client's first bytes reach the
// server in one segment, over a ready connection and over a fresh one. This far end reads what
// comes until the line is quiet (the client waits for an answer that never comes).
TEST(FirstFlight, IsOneSegmentForEveryMethodFamily) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "xchacha20"}) {
    SCOPED_TRACE(method);
    std::mutex mu;
    std::vector<std::pair<std::size_t, unsigned>> flights;  // bytes, data segments
    ScriptedServer farEnd([&](Socket& s, const std::atomic<bool>& stop) {
      std::string got;
      while (!stop) {
        const Ending e = s.waitEnd(got.empty() ? 100ms : 300ms);
        got += e.data;
        if (e.ended || (!got.empty() && e.data.empty())) break;
      }
      if (got.empty()) return;  // a ready connection that was never used
      std::lock_guard lock(mu);
      flights.emplace_back(got.size(), dataSegmentsIn(s.fd()));
    });
    LocalProxy p(kBin);
    ASSERT_TRUE(p.ready());
    const int socksPort = freePort();
    ASSERT_EQ(httpStatus(p.post("/start", test::startBody(method, farEnd.port(), socksPort))), 200);
    std::vector<Socket> clients;
    for (int i = 0; i < 2; ++i) {  // the first dials, the second rides a ready connection
      Socket c(socksPort);
      ASSERT_TRUE(c.ok() && c.send(socksConnectRequest(loopbackTarget(9)) + "early bytes"));
      ASSERT_EQ(c.recv(kSocksConnectReply.size(), 5s), kSocksConnectReply);
      ASSERT_TRUE(eventually(
          [&] {
            std::lock_guard lock(mu);
            return flights.size() == static_cast<std::size_t>(i) + 1;
          },
          5s));
      clients.push_back(std::move(c));
    }
    std::lock_guard lock(mu);
    for (const auto& [bytes, segments] : flights) {
      EXPECT_GT(bytes, 11u);
      EXPECT_EQ(segments, 1u) << bytes << " bytes";
    }
    p.post("/stop");
  }
}

TEST(ReadyConnectionsEndToEnd, OneTheServerClosedIsNeverUsed) {
  // This far end closes every connection that carries nothing for a moment.
  std::atomic<int> accepted{0};
  ScriptedServer farEnd([&](Socket& s, const std::atomic<bool>&) {
    ++accepted;
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) return;
    const std::string head = s.recv(7, 5s);
    const std::string tagHead = s.recv(3, 5s);
    if (tagHead.size() < 3) return;
    s.recv(static_cast<unsigned char>(tagHead[1]) * 256u + static_cast<unsigned char>(tagHead[2]),
           5s);
    const std::string first = s.recv(8, 5s);
    s.send(first);
    s.waitEnd(5s);
  });
  LocalProxy p(kBin);
  const int socksPort = freePort();
  ASSERT_TRUE(p.ready());
  ASSERT_EQ(httpStatus(p.post("/start", startBody(farEnd.port(), socksPort, "1"))), 200);
  Socket a = pipelinedClient(socksPort, "client-A");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(eventually([&] { return accepted == 2; }, 5s));
  // The proxy's end of the closed one has seen the end (CLOSE-WAIT) before the next client.
  ASSERT_TRUE(eventually(
      [&] {
        for (const SocketRow& r : socketTable("tcp"))
          if (r.remotePort == farEnd.port() && r.state == 8) return true;
        return false;
      },
      5s));
  Socket b = pipelinedClient(socksPort, "client-B");
  ASSERT_TRUE(b.ok()) << p.child().err();
  EXPECT_GE(accepted.load(), 3) << "B went through a fresh dial";
  p.post("/stop");
}

// A server that takes every connection and resets it, whether at once or after reading the first
// flight. Resetting at once costs each client connection its own dial plus a full set of ready
// connections, all of them dead by the time they are taken. After a few ready connections in a
// row ended unanswered, none is made until a connection is answered: N clients then cost about N
// connection attempts. Once the server answers again, ready connections come back, behind the
// client after the first one answered.
TEST(ReadyConnectionsEndToEnd, StopForAServerThatResetsEveryConnectionUntilItAnswersAgain) {
  constexpr int kSpare = 4;
  constexpr int kClients = 10;
  for (const bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "resets at once" : "resets after reading");
    std::atomic<bool> resets{true};
    std::atomic<int> accepted{0};
    ScriptedServer farEnd([&](Socket& s, const std::atomic<bool>& stop) {
      ++accepted;
      if (!(resets && atOnce)) {
        // A ready connection waits here, carrying nothing, until it is used or ended.
        pollfd p{s.fd(), POLLIN, 0};
        while (!stop && ::poll(&p, 1, 100) == 0) {
        }
      }
      if (resets) {
        s.recv(4096, 20ms);  // whatever came already
        s.abort();
        return;
      }
      const std::string head = s.recv(7, 5s);
      const std::string tagHead = s.recv(3, 5s);
      if (tagHead.size() < 3) return;
      s.recv(static_cast<unsigned char>(tagHead[1]) * 256u + static_cast<unsigned char>(tagHead[2]),
             5s);
      s.send(s.recv(8, 5s));
      s.waitEnd(5s);
    });
    LocalProxy p(kBin);
    const int socksPort = freePort();
    ASSERT_TRUE(p.ready());
    ASSERT_EQ(
        httpStatus(p.post("/start", startBody(farEnd.port(), socksPort, std::to_string(kSpare)))),
        200);

    for (int i = 0; i < kClients; ++i) {
      Socket c(socksPort);
      ASSERT_TRUE(c.ok() &&
                  c.send(socksConnectRequest(loopbackTarget(9)) + "client-" + std::to_string(i)));
      ASSERT_EQ(c.recv(kSocksConnectReply.size(), 5s), kSocksConnectReply);
      // One at a time: the proxy has seen how this one ended before the next comes.
      EXPECT_TRUE(c.waitEnd(5s).ended) << i;
    }
    // The first client's dial and the ready connections made behind it, the few that went on
    // being made until enough had failed, and one dial per client after that.
    EXPECT_LE(accepted.load(), kClients + kSpare + 3);

    resets = false;
    const int before = accepted;
    std::vector<Socket> served;
    for (int i = 0; i < 2; ++i) {
      served.push_back(pipelinedClient(socksPort, "answer-" + std::to_string(i)));
      ASSERT_TRUE(served.back().ok()) << i;
    }
    EXPECT_TRUE(eventually([&] { return accepted == before + 2 + kSpare; }, 5s))
        << accepted - before;
    p.post("/stop");
  }
}

TEST(ReadyConnectionsEndToEnd, StopClosesThem) {
  ProxyRun run("2");
  ASSERT_TRUE(run.ok) << run.p.child().err();
  Socket a = pipelinedClient(run.socksPort, "client-A");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(run.farEnd.waitFor([](const auto& c) { return c.size() == 3; }));
  EXPECT_EQ(httpStatus(run.p.post("/stop")), 200);
  EXPECT_TRUE(run.farEnd.waitFor([](const auto& conns) {
    int ended = 0;
    for (const auto& c : conns) ended += !c.carried && c.ended;
    return ended == 2;
  }));
  // The relayed connection is its client's to end.
  ASSERT_TRUE(a.send("still on"));
  EXPECT_EQ(a.recv(8, 5s), "still on");
}

TEST(ReadyConnectionsEndToEnd, TurnedOffEveryClientDialsItsOwn) {
  ProxyRun run("0");
  ASSERT_TRUE(run.ok) << run.p.child().err();
  for (int i = 0; i < 3; ++i) {
    Socket c = pipelinedClient(run.socksPort, "client-" + std::to_string(i));
    ASSERT_TRUE(c.ok());
  }
  std::this_thread::sleep_for(200ms);
  const auto conns = run.farEnd.conns();
  EXPECT_EQ(conns.size(), 3u);
  for (const auto& c : conns) EXPECT_TRUE(c.carried);
}

TEST(ReadyConnectionsEndToEnd, TheSettingIsChecked) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"17", "spare_conns参数错误"},
      {"-1", "spare_conns参数错误"},
      {"\"2\"", "json: cannot unmarshal string into field StartReq.spare_conns of type int32"},
  };
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready());
  for (const auto& [value, message] : refused) {
    SCOPED_TRACE(value);
    const std::string answer = p.post("/start", startBody(freePort(), freePort(), value));
    EXPECT_EQ(httpStatus(answer), 400);
    EXPECT_TRUE(contains(httpBody(answer), message)) << answer;
  }
  EXPECT_FALSE(p.running());
}

}  // namespace
}  // namespace lp::test
