// The real binary against a far end that fails: it closes, resets, answers garbage, stalls, is not
// there, or cannot reach the target; and against clients that break off. Whatever happens, the
// SOCKS client's connection ends within a bounded wait, with a reset wherever the stream broke
// (so a cut-short answer never passes for a whole one), the far end is let go, and the process
// goes on serving.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

std::string randomBytes(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Stops the run, starts another towards our own far end and carries a TCP exchange and a
// datagram through it: the process survived and serves.
void expectStillServes(LocalProxy& proxy) {
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
  Tunnel tunnel(proxy, kPeer, "aes-128-gcm");
  ASSERT_TRUE(tunnel.ok()) << tunnel.logs();
  EXPECT_EQ(tunnel.echoTcp("after the fault"), "after the fault");
  EXPECT_EQ(tunnel.echoUdp("datagram"), "datagram");
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
  EXPECT_EQ(proxy.child().wait(0ms), std::nullopt);
}

// What the far end's side of one connection saw after it did its part.
struct FarSide {
  std::atomic<bool> request{false};  // the tunnel's first bytes arrived
  std::atomic<bool> letGo{false};    // the proxy ended the connection
};

enum class FarEnd { scripted, nothing, peer };

struct FarEndCase {
  const char* name;
  const char* method;
  FarEnd kind;
  // The scripted far end's part, once the tunnel's first bytes are in: what it sends (if
  // anything), then whether it closes, resets or holds the connection open.
  std::string says;
  enum { closes, resets, holds } then;
  std::string reaches;  // what the client receives before its connection ends
  bool reset;           // it ends with a reset rather than a clean end of stream
  std::string logLine;  // a line the proxy writes, if any
};

const FarEndCase kFarEndCases[] = {
    // A tunnel stream that ends before its salt is broken, not empty.
    {"ClosesAfterTheRequest", "aes-128-gcm", FarEnd::scripted, "", FarEndCase::closes, "", true,
     ""},
    {"ResetsAfterTheRequest", "aes-128-gcm", FarEnd::scripted, "", FarEndCase::resets, "", true,
     ""},
    {"ClosesInsideAChunk", "aes-256-gcm", FarEnd::scripted, randomBytes(32 + 9), FarEndCase::closes,
     "", true, ""},
    // Without framing, a clean close is all there is to tell the end by.
    {"ClosesMidStream", "dummy", FarEnd::scripted, "half an answ", FarEndCase::closes,
     "half an answ", false, ""},
    {"AnswersGarbage", "aes-128-gcm", FarEnd::scripted, randomBytes(200), FarEndCase::holds, "",
     true, ""},
    {"AnswersGarbageChaCha", "chacha20-ietf-poly1305", FarEnd::scripted, randomBytes(200),
     FarEndCase::holds, "", true, ""},
    {"RefusesTheConnection", "aes-128-gcm", FarEnd::nothing, "", FarEndCase::closes, "", true,
     "failed to connect to server 127.0.0.1:"},
    {"CannotReachTheTarget", "aes-128-gcm", FarEnd::peer, "", FarEndCase::closes, "", true, ""},
};

void PrintTo(const FarEndCase& c, std::ostream* os) { *os << c.name; }

class FarEndFaults : public ::testing::TestWithParam<FarEndCase> {};

TEST_P(FarEndFaults, ClientConnectionEndsAndTheProcessServesOn) {
  const FarEndCase& c = GetParam();
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();

  FarSide far;
  std::unique_ptr<ScriptedServer> scripted;
  std::unique_ptr<FarPeer> peer;
  int serverPort = 0;
  std::string target = "127.0.0.1:9";
  switch (c.kind) {
    case FarEnd::scripted:
      scripted = std::make_unique<ScriptedServer>([&](Socket& s, const std::atomic<bool>&) {
        if (s.recv(1, 10s).empty()) return;
        while (!s.recv(4096, 300ms).empty()) {  // the rest of the tunnel's first bytes
        }
        far.request = true;
        if (!c.says.empty()) s.send(c.says);
        if (c.then == FarEndCase::resets) s.abort();
        // A far end that holds on after its part must be let go by the proxy.
        if (c.then == FarEndCase::holds && s.waitEnd(10s).ended) far.letGo = true;
      });
      serverPort = scripted->port();
      break;
    case FarEnd::nothing:
      serverPort = freePort();
      break;
    case FarEnd::peer:
      peer = std::make_unique<FarPeer>(kPeer, c.method);
      ASSERT_GT(peer->port(), 0) << peer->child().err();
      serverPort = peer->port();
      target = "127.0.0.1:" + std::to_string(freePort());  // nothing listens there
      break;
  }

  const int localPort = freePort();
  const std::string started = proxy.post("/start", startBody(c.method, serverPort, localPort));
  ASSERT_EQ(httpStatus(started), 200) << started;
  Socket client = socksConnect(localPort, target);
  ASSERT_TRUE(client.ok()) << proxy.child().err();

  const Ending end = client.waitEnd(10s);
  EXPECT_TRUE(end.ended) << "the client's connection is still open";
  EXPECT_EQ(end.reset, c.reset) << (c.reset ? "a broken stream ended cleanly" : "reset");
  EXPECT_EQ(end.data, c.reaches);
  if (scripted) {
    EXPECT_TRUE(eventually([&] { return far.request.load(); }, 10s));
    if (c.then == FarEndCase::holds) {
      EXPECT_TRUE(eventually([&] { return far.letGo.load(); }, 10s));
    }
  }
  if (!c.logLine.empty()) {
    EXPECT_TRUE(
        proxy.child().waitErr([&](const std::string& e) { return contains(e, c.logLine); }, 5s))
        << proxy.child().err();
  }
  if (peer) {
    EXPECT_TRUE(peer->child().waitOut(
        [&](const std::string& o) { return contains(o, "tcp target=" + target); }, 5s));
  }
  EXPECT_TRUE(proxy.running());
  expectStillServes(proxy);
}

INSTANTIATE_TEST_SUITE_P(Cases, FarEndFaults, ::testing::ValuesIn(kFarEndCases), test::ByName());

// A far end that never answers, and a client that then goes away: the proxy passes the client's
// end on to the far end (a reset as a reset, a close as the end of its sending side), whether the
// far end read what it was sent or not. Where it read nothing, the proxy's end of stream waits
// behind the bytes it could not deliver, so the far end cannot see it; the system's connection
// table shows whether the proxy's side is still established.
struct StallCase {
  const char* name;
  bool reset;          // the client resets instead of closing
  bool farReads;       // the far end drains what it gets
  std::size_t upload;  // what the client sends before it goes away
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledFarEnd : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledFarEnd, IsLetGoWhenTheClientLeaves) {
  const StallCase& c = GetParam();
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  std::atomic<int> proxySide{0};
  std::atomic<std::size_t> got{0};
  ScriptedServer scripted([&](Socket& s, const std::atomic<bool>& stop) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The proxy's ready connections carry nothing: the one to watch is the one bytes come on.
    pollfd first{s.fd(), POLLIN, 0};
    while (!stop && std::chrono::steady_clock::now() < end && ::poll(&first, 1, 50) == 0) {
    }
    char one = 0;
    if (::recv(s.fd(), &one, 1, MSG_PEEK) <= 0) return;
    proxySide = peerPort(s.fd());
    while (c.farReads && !stop && std::chrono::steady_clock::now() < end) {
      const std::string part = s.recv(16384, 50ms);
      got += part.size();
      if (part.empty() && !s.open()) return;
    }
    while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  });
  const int localPort = freePort();
  ASSERT_EQ(httpStatus(proxy.post("/start", startBody("aes-128-gcm", scripted.port(), localPort))),
            200);
  Socket client = socksConnect(localPort, "127.0.0.1:9");
  ASSERT_TRUE(client.ok());
  EXPECT_GT(client.sendUpTo(c.upload, 2s), 0u);
  ASSERT_TRUE(eventually([&] { return proxySide.load() != 0; }, 5s));
  if (c.farReads) {
    EXPECT_TRUE(eventually([&] { return got.load() > 0; }, 5s));
  }
  const auto held = [&] { return tcpState(proxySide, scripted.port()) == 1; };
  EXPECT_TRUE(held());
  if (c.reset) {
    client.abort();
  } else {
    client.reset();
  }
  EXPECT_TRUE(eventually([&] { return !held(); }, 10s))
      << "the far end is still held after the client left";
  if (c.reset && c.farReads) {
    EXPECT_TRUE(proxy.child().waitErr(
        [](const std::string& e) { return contains(e, "relay error: "); }, 5s))
        << proxy.child().err();
  }
  expectStillServes(proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledFarEnd,
    ::testing::Values(StallCase{"ClientCloses", false, true, 100},
                      StallCase{"ClientResets", true, true, 100},
                      StallCase{"ClientResetsMidUpload", true, true, 8 << 20},
                      StallCase{"FarEndReadsNothingClientCloses", false, false, 100},
                      StallCase{"FarEndReadsNothingClientResets", true, false, 100},
                      StallCase{"FarEndReadsNothingClientResetsMidUpload", true, false, 8 << 20}),
    test::ByName());

}  // namespace
}  // namespace lp::test
