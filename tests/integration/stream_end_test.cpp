// How a relayed stream ends, through the real binary, our far end and a local origin: the clean
// end of either direction is passed on as a half-close while the other direction carries on to
// its own end, and an end on an error reaches the client as a reset, never as a clean end.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

const std::string kBin = LOCALPROXY_BIN;
const std::string kPeer = LOCALPROXY_PEER;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 1000) & 0xFF);
  return s;
}

// Reads what the peer sends until it ends its side (clean), resets, or the limit passes.
Ending readToEnd(Socket& s) { return s.waitEnd(20s); }

// The proxy, our far end and an origin, started for one method.
struct Road {
  Road(const char* method, ScriptedServer::Script script)
      : proxy(kBin), peer(kPeer, method), origin(std::move(script)) {
    const std::string started = proxy.post("/start", startBody(method, peer.port(), localPort));
    ok = proxy.ready() && peer.port() > 0 && httpStatus(started) == 200;
  }
  Socket connect() { return socksConnect(localPort, "127.0.0.1:" + std::to_string(origin.port())); }

  LocalProxy proxy;
  FarPeer peer;
  ScriptedServer origin;
  int localPort = freePort();
  bool ok = false;
};

struct HalfCloseCase {
  const char* name;
  const char* method;
  bool clientEndsFirst;
};

void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

class HalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

// A one-shot client (nc -N, ncat < file) sends its request, ends its sending side and gets the
// whole answer; a server that says all it has and ends its side first still gets the client's
// whole upload. More than the sockets' buffers hold crosses after the first end.
TEST_P(HalfClose, TheOtherDirectionCarriesOnToItsEnd) {
  const HalfCloseCase& c = GetParam();
  const std::string request = pattern(100000, 7);
  const std::string answer = pattern(1 << 20, 13);
  std::atomic<bool> originSawAll{false};
  Road road(c.method, [&](Socket& s, const std::atomic<bool>&) {
    if (c.clientEndsFirst) {
      const Ending got = readToEnd(s);
      originSawAll = got.ended && !got.reset && got.data == request;
      s.send(answer);
      s.endSending();
      readToEnd(s);  // the proxy's end, once the answer is through
    } else {
      s.send(answer);
      s.endSending();
      const Ending got = readToEnd(s);
      originSawAll = got.ended && !got.reset && got.data == request;
    }
  });
  ASSERT_TRUE(road.ok) << road.proxy.child().err() << road.peer.child().err();
  Socket client = road.connect();
  ASSERT_TRUE(client.ok()) << road.proxy.child().err();

  if (c.clientEndsFirst) {
    ASSERT_TRUE(client.send(request));
    client.endSending();
    const Ending got = readToEnd(client);
    EXPECT_TRUE(got.ended && !got.reset) << "reset: " << got.reset;
    EXPECT_EQ(got.data.size(), answer.size());
    EXPECT_TRUE(got.data == answer);
    EXPECT_TRUE(originSawAll);
  } else {
    const std::string first = client.recv(answer.size(), 20s);
    EXPECT_TRUE(first == answer) << first.size() << " of " << answer.size() << " bytes";
    ASSERT_TRUE(client.send(request)) << "the client may still send after the server's end";
    client.endSending();
    const Ending rest = readToEnd(client);
    EXPECT_TRUE(rest.ended && !rest.reset && rest.data.empty()) << "reset: " << rest.reset;
    EXPECT_TRUE(eventually([&] { return originSawAll.load(); }, 10s));
  }
  EXPECT_FALSE(contains(road.proxy.child().err(), "relay error")) << road.proxy.child().err();
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HalfClose,
    ::testing::Values(HalfCloseCase{"ClientFirstAead", "aes-128-gcm", true},
                      HalfCloseCase{"ServerFirstAead", "chacha20-ietf-poly1305", false},
                      HalfCloseCase{"ClientFirstStreamCipher", "aes-256-cfb", true},
                      HalfCloseCase{"ServerFirstStreamCipher", "xchacha20", false}),
    [](const auto& p) { return std::string(p.param.name); });

// An origin that resets in the middle of its answer: the client gets what came before and then
// a reset, so a download cut short is never taken for a whole one.
TEST(ErrorEnd, AnOriginResetReachesTheClientAsAReset) {
  const std::string part = pattern(200000, 11);
  std::atomic<bool> clientHasPart{false};
  Road road("aes-128-gcm", [&](Socket& s, const std::atomic<bool>& stop) {
    if (s.recv(7, 10s) != "GET /\r\n") return;
    s.send(part);
    while (!stop && !clientHasPart) std::this_thread::sleep_for(5ms);
    s.abort();
  });
  ASSERT_TRUE(road.ok) << road.proxy.child().err() << road.peer.child().err();
  Socket client = road.connect();
  ASSERT_TRUE(client.ok()) << road.proxy.child().err();
  ASSERT_TRUE(client.send("GET /\r\n"));
  EXPECT_TRUE(client.recv(part.size(), 20s) == part);
  clientHasPart = true;
  const Ending end = readToEnd(client);
  EXPECT_TRUE(end.ended);
  EXPECT_TRUE(end.reset) << "a cut-short answer ended like a complete one";
  EXPECT_TRUE(end.data.empty());
}

}  // namespace
}  // namespace lp::test
