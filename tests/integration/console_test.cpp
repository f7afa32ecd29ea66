// The real binary and its console: a parent that holds standard error or standard output open but
// never reads it must stall neither the proxy nor the control API, nor keep /kill from ending the
// process; what reaches the console is whole lines, with a count of the ones it had to drop; and
// outside text on either stream cannot drive the terminal.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {

void PrintTo(Undrained u, std::ostream* os) {
  *os << (u == Undrained::err   ? "standard error"
          : u == Undrained::out ? "standard output"
                                : "none");
}

namespace {

using namespace std::chrono_literals;

const std::string kRunning =
    R"({"code":200,"data":{"running":true},"message":"查询运行状态","status":"success"})"
    "\n";

// A SOCKS request the proxy refuses (BIND): three log lines, and the connection ends.
bool refusedHandshake(int socksPort) {
  Socket s(socksPort);
  return s.ok() &&
         s.send(std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x09", 13)) &&
         s.waitEnd(5s).ended;
}

std::string held(LocalProxy& p, Undrained which) {
  return which == Undrained::err ? p.child().err() : p.child().out();
}

bool waitHeld(LocalProxy& p, Undrained which, const std::function<bool(const std::string&)>& pred) {
  return which == Undrained::err ? p.child().waitErr(pred, 20s) : p.child().waitOut(pred, 20s);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

class UndrainedConsole : public ::testing::TestWithParam<Undrained> {};

TEST_P(UndrainedConsole, StallsNeitherTheProxyNorTheControlApi) {
  const Undrained which = GetParam();
  const std::string stream = which == Undrained::err ? "standard error" : "standard output";
  LocalProxy p(kBin, {}, {}, which);
  ASSERT_TRUE(p.ready());
  Tunnel tunnel(p, kPeer, "aes-256-gcm");
  ASSERT_TRUE(tunnel.ok()) << tunnel.peer().child().err();
  const int socksPort = tunnel.localPort();

  // More lines on each stream than its pipe and the proxy's hand-over hold: a carried connection
  // and a refused handshake log three lines each on standard error, and a request with a long
  // path a long line on standard output.
  const std::string longPath = std::string(1, '/').append(2000, 'p');
  for (int i = 0; i < 1000; ++i) {
    Socket s = tunnel.connect();
    ASSERT_TRUE(s.ok()) << "connection " << i;
    const std::string data = "carried " + std::to_string(i);
    ASSERT_TRUE(s.send(data));
    ASSERT_EQ(s.recv(data.size(), 10s), data) << "connection " << i;
    ASSERT_TRUE(refusedHandshake(socksPort)) << "connection " << i;
    ASSERT_EQ(httpBody(p.post("/status", "", 10s)), kRunning) << "connection " << i;
    ASSERT_EQ(httpStatus(p.post(longPath, "", 10s)), 404) << "connection " << i;
  }

  // Once the console is read again, it says how many lines it lost, and new lines follow.
  p.child().drain();
  const std::regex dropped("console: [1-9][0-9]* lines? dropped while " + stream + " was blocked ");
  ASSERT_TRUE(waitHeld(p, which, [&](const std::string& s) {
    return std::regex_search(s, dropped);
  })) << held(p, which).substr(0, 2000);
  const std::size_t before = held(p, which).size();
  ASSERT_TRUE(refusedHandshake(socksPort));
  ASSERT_EQ(httpBody(p.post("/status")), kRunning);
  const std::string fresh = which == Undrained::err ? "socks.Handshake err:" : "\"/status\"";
  EXPECT_TRUE(waitHeld(p, which, [&](const std::string& s) {
    return s.size() > before && s.find(fresh, before) != std::string::npos;
  }));

  // Every line that was written is whole, and one line reports the one gap.
  const auto lines = linesOf(held(p, which));
  ASSERT_GT(lines.size(), 100u);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return std::regex_search(l + "\n", dropped); }),
      1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const bool logLine = l.rfind("\x1b[", 0) == 0 && l.size() > 1 && l.back() == ' ';
    if (which == Undrained::err) {
      ASSERT_TRUE(logLine) << "line " << i << ": " << l;
    } else {
      const bool request = l.rfind(i == 0 ? "ip: " : "[HTTP] ", 0) == 0 &&
                           l.find("[HTTP] ") != std::string::npos && l.back() == '"';
      ASSERT_TRUE(request || (logLine && std::regex_search(l + "\n", dropped)))
          << "line " << i << ": " << l;
    }
  }
  // The stream that was read all along lost nothing.
  const std::string other = which == Undrained::err ? p.child().out() : p.child().err();
  EXPECT_EQ(other.find("lines dropped"), std::string::npos);
}

// Neither a blocked console nor its lost lines keep /kill from ending the process: the lines
// that say why wait a bounded time for the console, then the process ends as asked.
TEST_P(UndrainedConsole, KillStillEndsTheProcess) {
  const Undrained which = GetParam();
  LocalProxy p(kBin, {}, {}, which);
  ASSERT_TRUE(p.ready());
  const int socksPort = freePort();
  ASSERT_EQ(httpStatus(p.post("/start", startBody("dummy", 9, socksPort))), 200);
  // The listener opens on the proxy's thread a moment after the answer.
  ASSERT_TRUE(eventually([&] { return Socket(socksPort).ok(); }, 5s));
  const std::string longPath = std::string(1, '/').append(2000, 'p');
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(refusedHandshake(socksPort)) << i;
    ASSERT_EQ(httpStatus(p.post(longPath, "", 10s)), 404) << i;
  }

  p.post("/kill", "not json", 10s);
  EXPECT_EQ(p.child().wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, UndrainedConsole,
                         ::testing::Values(Undrained::err, Undrained::out), test::ByName());

// A target name or a request path may hold anything: on either stream, controls, bytes that are
// not UTF-8 and bidirectional controls show as escapes.
TEST(Console, OutsideTextIsEscapedOnBothStreams) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready());
  const int socksPort = freePort();
  ASSERT_EQ(httpStatus(p.post("/start", startBody("dummy", 9, socksPort))), 200);
  const std::string name = "evil\xe2\x80\xae\xc2\x9b\x9b\x1b.test";
  const Socket s = socksConnect(socksPort, name + ":80");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(p.child().waitErr(
      [](const std::string& e) {
        return contains(e, "evil\\u202e\\u009b\\x9b\\x1b.test") &&
               contains(e, "failed to connect to server");
      },
      10s))
      << p.child().err();

  EXPECT_EQ(httpStatus(p.post("/x%E2%80%AE%C2%85%9B%1B")), 404);
  EXPECT_TRUE(p.child().waitOut(
      [](const std::string& o) { return contains(o, R"("/x\u202e\u0085\x9b\u001b")"); }, 10s))
      << p.child().out();

  for (const std::string& stream : {p.child().err(), p.child().out()}) {
    EXPECT_EQ(stream.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(stream.find('\x9b'), std::string::npos);
    EXPECT_EQ(stream.find("\xc2\x85"), std::string::npos);
  }
}

}  // namespace
}  // namespace lp::test
