// The real binary's control port against a hostile caller: requests hidden in the body of a
// refused one, pipelines, bodies and heads without end, deep JSON, idle and trickling
// connections in numbers.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/programs.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

const std::string kStarted = R"({"code":200,"message":"启动成功，监听地址：127.0.0.1:)";
const std::string kStatus =
    R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})"
    "\n";

std::string post(const std::string& path, const std::string& body,
                 const std::string& headers = "Host: 127.0.0.1\r\n") {
  return "POST " + path + " HTTP/1.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// The peak resident memory of a process, in bytes.
long peakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

bool readable(const Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The outer request is refused for its caller (a web page's fetch with a text/plain body needs
// no preflight); its body carries complete requests, starting at the given connection offset or
// arriving in a segment of their own. None of them may ever be parsed: the log would show them,
// and /stop, /start and /kill would act.
TEST(HiddenRequests, ARefusedRequestsBodyNeverActs) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  const int socksPort = freePort();
  ASSERT_TRUE(contains(httpBody(p.post("/start", startBody("dummy", 9, socksPort))), kStarted));

  const std::string stop = post("/stop", "");
  const std::string restart = stop + post("/start", startBody("dummy", 4444, socksPort));
  const std::string kill = post("/kill", "{}");
  const std::string refusals[] = {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n",
                                  "Host: evil.example:1099\r\n"};
  const std::size_t offsets[] = {4095, 4096, 8192, 0};  // 0: a later segment
  for (const std::string* hidden : {&stop, &restart, &kill}) {
    for (const auto& refusal : refusals) {
      for (const std::size_t offset : offsets) {
        const std::string where = hidden->substr(0, 10) + " at " + std::to_string(offset) +
                                  " behind " + refusal.substr(refusal.size() / 2);
        const std::string headers = refusal + "Content-Type: text/plain\r\n";
        std::string padding(100, ' ');
        // The head's length depends on the body's: settle both.
        for (int i = 0; offset != 0 && i < 3; ++i)
          padding.assign(offset - (post("/status", padding + *hidden, headers).size() -
                                   padding.size() - hidden->size()),
                         ' ');
        const std::string wire = post("/status", padding + *hidden, headers);
        ASSERT_TRUE(offset == 0 || wire.find(*hidden) == offset) << where;

        Socket s(p.port());
        ASSERT_TRUE(s.ok());
        if (offset == 0) {
          const auto cut = wire.size() - hidden->size();
          ASSERT_TRUE(s.send(wire.substr(0, cut))) << where;
          std::this_thread::sleep_for(200ms);  // the refusal is out; the rest comes later
          s.send(wire.substr(cut));
        } else {
          ASSERT_TRUE(s.send(wire)) << where;
        }
        const auto end = s.waitEnd(10s);
        EXPECT_TRUE(end.ended) << where;
        EXPECT_EQ(httpStatus(end.data), 403) << where;
        EXPECT_TRUE(contains(end.data, "Connection: close\r\n")) << where;
        EXPECT_EQ(count(end.data, "HTTP/1.1 "), 1u) << where << end.data;
      }
    }
  }

  EXPECT_EQ(p.child().wait(0ms), std::nullopt) << "a hidden /kill ended the process";
  EXPECT_TRUE(p.running()) << "a hidden /stop stopped the proxy";
  // Each request's log line is out before its answer; the log also shows any request parsed.
  EXPECT_TRUE(
      p.child().waitOut([](const std::string& o) { return count(o, "| 403 |") >= 24; }, 5s));
  const std::string out = p.child().out();
  EXPECT_EQ(count(out, "\"/stop\""), 0u) << out;
  EXPECT_EQ(count(out, "\"/kill\""), 0u) << out;
  EXPECT_EQ(count(out, "\"/start\""), 1u) << out;
  EXPECT_EQ(count(out, "| 403 |"), 24u) << out;
}

TEST(Pipelining, HundredRequestsAnsweredInOrder) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  // Every tenth request is a redirect that names its number, so the order shows.
  std::string wire;
  for (int i = 0; i < 100; ++i) {
    const std::string path = i % 10 == 9 ? "/status/?n=" + std::to_string(i) : "/status";
    wire += "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
            (i == 99 ? "Connection: close\r\n" : "") + "\r\n";
  }
  Socket s(p.port());
  ASSERT_TRUE(s.send(wire));
  const auto end = s.waitEnd(20s);
  EXPECT_TRUE(end.ended);

  std::string_view rest = end.data;
  for (int i = 0; i < 100; ++i) {
    const auto headEnd = rest.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string_view::npos) << "answers: " << i;
    const std::string head(rest.substr(0, headEnd + 4));
    const auto at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    const std::size_t length = std::stoul(head.substr(at + 16));
    const std::string body(rest.substr(headEnd + 4, length));
    rest.remove_prefix(std::min(rest.size(), headEnd + 4 + length));
    if (i % 10 == 9) {
      EXPECT_EQ(httpStatus(head), 307) << i;
      EXPECT_TRUE(contains(head, "Location: /status?n=" + std::to_string(i) + "\r\n")) << head;
    } else {
      EXPECT_EQ(httpStatus(head), 200) << i;
      EXPECT_EQ(body, kStatus) << i;
    }
  }
  EXPECT_TRUE(rest.empty());
}

TEST(Bodies, DeepJsonIsADecodingErrorNotACrash) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  // The deep value is followed by another key: the object grows after the deep value is in.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                           ",\"local_port\":1080,\"sid\":\"s\"}";
  const std::string started = p.post("/start", deep);
  EXPECT_EQ(httpStatus(started), 400) << started;
  EXPECT_EQ(httpBody(started),
            R"({"code":400,"message":"请求参数不正确: exceeded max depth","status":"fail"})"
            "\n");
  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
  EXPECT_EQ(httpBody(p.post("/status")), kStatus);

  p.post("/kill", deep);
  EXPECT_EQ(p.child().wait(10s), 0);
  EXPECT_TRUE(contains(p.child().err(), "请求参数不正确: exceeded max depth")) << p.child().err();
}

// Sends blocks until the server answers or stops taking them; returns the bytes sent.
template <class Next>
std::size_t sendUntilAnswered(Socket& s, std::size_t blocks, Next next) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < blocks && !readable(s); ++i) {
    const std::string block = next(i);
    if (!s.send(block)) break;
    sent += block.size();
  }
  return sent;
}

TEST(Floods, EndlessBodiesAndHeadsAreCutWithBoundedMemory) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  for (int i = 0; i < 5; ++i) p.post("/status", std::string(1000, 'x'));
  const long idle = peakMemory(p.child().pid());
  ASSERT_GT(idle, 0);

  {
    Socket s(p.port());
    ASSERT_TRUE(
        s.send("POST /status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    const std::size_t sent = sendUntilAnswered(s, 1600, [&](std::size_t) { return chunk; });
    EXPECT_LT(sent, 100u << 20) << "100 MiB went in unanswered";
    const auto end = s.waitEnd(10s);
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(httpStatus(end.data), 413) << end.data;
    EXPECT_EQ(httpBody(end.data), "");
    EXPECT_TRUE(contains(end.data, "Connection: close\r\n"));
  }
  {
    Socket s(p.port());
    ASSERT_TRUE(s.send("POST /status HTTP/1.1\r\nHost: localhost\r\n"));
    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "X-Header: value\r\n";
    const std::size_t sent = sendUntilAnswered(s, 100, [&](std::size_t) { return lines; });
    if (sent == 100 * lines.size()) s.send("\r\n");
    const auto end = s.waitEnd(10s);
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(httpStatus(end.data), 431) << end.data;
    EXPECT_TRUE(contains(end.data, "Connection: close\r\n"));
  }
  EXPECT_EQ(httpBody(p.post("/status")), kStatus);
  const long peak = peakMemory(p.child().pid());
  EXPECT_LT(peak - idle, 64L << 20) << "idle " << idle << ", peak " << peak;
}

// 200 connections that never send a byte and 16 that send one a second are open while the
// controlling program asks: it is answered all the same, promptly.
TEST(Crowd, IdleAndTricklingConnectionsDoNotTakeTheApi) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  ASSERT_TRUE(contains(httpBody(p.post("/start", startBody("dummy", 9, freePort()))), kStarted));

  std::vector<Socket> idle;
  for (int i = 0; i < 200; ++i) idle.emplace_back(p.port());
  std::vector<Socket> slow;
  for (int i = 0; i < 16; ++i) slow.emplace_back(p.port());
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "POST /status HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    for (std::size_t i = 0; !done; ++i) {
      for (auto& s : slow) s.send(std::string(1, i < head.size() ? head[i] : 'a'));
      for (int k = 0; k < 20 && !done; ++k) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every trickling client is inside its request

  const std::string status = p.post("/status", "", 2s);
  EXPECT_EQ(httpStatus(status), 200) << status;
  const std::string stopped = p.post("/stop", "", 2s);
  EXPECT_EQ(httpStatus(stopped), 200) << stopped;
  p.post("/kill", "{}", 2s);
  EXPECT_EQ(p.child().wait(2s), 0);
  done = true;
  trickle.join();
}

}  // namespace
}  // namespace lp::test
