// How a relayed stream ends, through the real binary, our far end and a local origin: the clean
// end of either direction is passed on as a half-close while the other direction carries on to
// its own end, and an end on an error reaches the client as a reset, never as a clean end.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"
#include "support/streams.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

// Reads what the peer sends until it ends its side (clean), resets, or the limit passes.
Ending readToEnd(Socket& s) { return s.waitEnd(20s); }

// A tunnel for one method and an origin that runs a script.
struct Road {
  Road(const char* method, ScriptedServer::Script script)
      : tunnel(kBin, kPeer, method), origin(std::move(script)) {}
  Socket connect() { return tunnel.connect(loopbackTarget(origin.port())); }

  Tunnel tunnel;
  ScriptedServer origin;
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
  const std::string request = patternText(100000, 7);
  const std::string answer = patternText(1 << 20, 13);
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
  ASSERT_TRUE(road.tunnel.ok()) << road.tunnel.logs();
  Socket client = road.connect();
  ASSERT_TRUE(client.ok()) << road.tunnel.proxy().child().err();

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
  EXPECT_FALSE(contains(road.tunnel.proxy().child().err(), "relay error"))
      << road.tunnel.proxy().child().err();
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HalfClose,
    ::testing::Values(HalfCloseCase{"ClientFirstAead", "aes-128-gcm", true},
                      HalfCloseCase{"ServerFirstAead", "chacha20-ietf-poly1305", false},
                      HalfCloseCase{"ClientFirstStreamCipher", "aes-256-cfb", true},
                      HalfCloseCase{"ServerFirstStreamCipher", "xchacha20", false}),
    test::ByName());

// An origin that resets in the middle of its answer: the client gets what came before and then
// a reset, so a download cut short is never taken for a whole one.
TEST(ErrorEnd, AnOriginResetReachesTheClientAsAReset) {
  const std::string part = patternText(200000, 11);
  std::atomic<bool> clientHasPart{false};
  Road road("aes-128-gcm", [&](Socket& s, const std::atomic<bool>& stop) {
    if (s.recv(7, 10s) != "GET /\r\n") return;
    s.send(part);
    while (!stop && !clientHasPart) std::this_thread::sleep_for(5ms);
    s.abort();
  });
  ASSERT_TRUE(road.tunnel.ok()) << road.tunnel.logs();
  Socket client = road.connect();
  ASSERT_TRUE(client.ok()) << road.tunnel.proxy().child().err();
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
