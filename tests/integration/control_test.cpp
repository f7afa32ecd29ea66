// The real binary, driven over its control port.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmds/windows/flags.h"
#include "integration/programs.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

TEST(CommandLine, HelpAndErrors) {
  const std::string usage = cmds::UsageStderr(kBin);
  {
    Child c(kBin, {"-h", "-v", "-p", "5000"});
    EXPECT_EQ(c.wait(10s), 0);
    EXPECT_EQ(c.err(), usage);
    // The build line's stamp is the binary's own (written at its build, which may be another
    // than this test's); its form is the usage text's (flags_test checks the text itself).
    EXPECT_TRUE(std::regex_match(c.out(), std::regex("\n==> Compiler Version: [^,]+, git commit "
                                                     "version: [0-9a-f]*, built time: "
                                                     "\\d{4}-\\d\\d-\\d\\d "
                                                     "\\d\\d:\\d\\d:\\d\\d\\.\n\n")))
        << c.out();
  }
  {
    Child c(kBin, {"--help"});
    EXPECT_EQ(c.wait(10s), 2);
    EXPECT_EQ(c.err(), usage);
  }
  {
    Child c(kBin, {"-x", "-p", "1"});
    EXPECT_EQ(c.wait(10s), 2);
    EXPECT_EQ(c.err(), "flag provided but not defined: -x\n" + usage);
  }
}

TEST(ControlApi, StatusInfoAndRouting) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  EXPECT_EQ(p.child().out().rfind("ip: ", 0), 0u);
  EXPECT_TRUE(contains(p.child().out(), ", Mac: "));

  const std::string status = p.post("/status", "not json at all");
  EXPECT_EQ(httpStatus(status), 200);
  EXPECT_TRUE(contains(status, "Content-Type: application/json; charset=utf-8\r\n"));
  EXPECT_EQ(httpBody(status),
            "{\"code\":200,\"data\":{\"running\":false},\"message\":\"查询运行状态\",\"status\":"
            "\"success\"}\n");

  // No Content-Length: answered at once, not after the server's read timeout.
  const std::string bare = rawHttp(
      p.port(), "POST /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 3s);
  EXPECT_EQ(httpStatus(bare), 200) << bare;

  const std::string info = p.post("/info");
  EXPECT_EQ(httpStatus(info), 200);
  EXPECT_EQ(httpBody(info).rfind("{\"code\":200,\"data\":{\"local_ip\":\"", 0), 0u) << info;
  EXPECT_TRUE(contains(httpBody(info), "\",\"mac_addr\":\""));

  for (const char* path : {"/nope", "/Status", "/"}) {
    const std::string a = p.post(path);
    EXPECT_EQ(httpStatus(a), 404) << path;
    EXPECT_EQ(httpBody(a), "404 page not found") << path;
  }
  const std::string get =
      rawHttp(p.port(), "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(httpStatus(get), 404);
  EXPECT_EQ(httpBody(get), "404 page not found");

  const std::string slash = p.post("/status/?a=1");
  EXPECT_EQ(httpStatus(slash), 307);
  EXPECT_TRUE(contains(slash, "Location: /status?a=1\r\n")) << slash;

  // One request log line per request on standard output.
  EXPECT_TRUE(p.child().waitOut(
      [](const std::string& o) { return contains(o, "| 404 |") && contains(o, "\"/nope\""); }, 5s));
}

TEST(ControlApi, RefusesCallersThatAreNotLocal) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready());
  const std::string refused = "{\"code\":403,\"message\":\"拒绝访问\",\"status\":\"fail\"}\n";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(p.port()) + "\r\n";
  // A page on another loopback port is as foreign as the open web, and one line from our own
  // page does not vouch for a second, foreign one.
  for (const std::string& headers :
       {std::string("Origin: http://evil.example\r\n"), std::string("Origin: null\r\n"),
        std::string("Origin: http://localhost:3000\r\n"),
        "Origin: http://127.0.0.1:" + std::to_string(p.port() + 1) + "\r\n",
        own + "Origin: http://localhost:3000\r\n"}) {
    const std::string a = p.post("/status", "", headers);
    EXPECT_EQ(httpStatus(a), 403) << headers;
    EXPECT_EQ(httpBody(a), refused);
  }
  const std::string rebound =
      rawHttp(p.port(),
              "POST /kill HTTP/1.1\r\nHost: evil.example:1099\r\nConnection: "
              "close\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(httpStatus(rebound), 403);
  EXPECT_EQ(httpBody(rebound), refused);
  EXPECT_FALSE(p.child().wait(200ms).has_value()) << "a refused /kill must not end the process";
  for (const std::string& headers :
       {own, "Origin: http://LOCALHOST:" + std::to_string(p.port()) + "\r\n", own + own})
    EXPECT_EQ(httpStatus(p.post("/status", "", headers)), 200) << headers;
}

int threadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator e("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && e != end; e.increment(ec))
    ++n;
  return n;
}

// The process has a fixed set of threads (console writers, the control server's, the proxy's io
// thread, the pool for blocking calls): no request starts one, however many come at once. The
// count is watched all through the load, as a thread per request would end with its request.
TEST(ControlApi, RequestsStartNoThreads) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready());
  ASSERT_EQ(httpStatus(p.post("/traffic")), 200);  // the io thread starts with its first use
  const pid_t pid = p.child().pid();
  const int before = threadsOf(pid);
  ASSERT_GT(before, 0);

  std::atomic<bool> loading{true};
  int least = before, most = before;
  std::thread watcher([&] {
    while (loading) {
      const int n = threadsOf(pid);
      least = std::min(least, n);
      most = std::max(most, n);
    }
  });
  constexpr int kClients = 64, kEach = 16;  // 1,024 requests, 64 at a time
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        if (httpStatus(p.post((c + i) % 2 ? "/status" : "/traffic")) == 200) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  loading = false;
  watcher.join();

  EXPECT_EQ(answered, kClients * kEach);
  EXPECT_EQ(threadsOf(pid), before);
  EXPECT_EQ(most, before);
  EXPECT_EQ(least, before);
}

TEST(Process, EndsOnSignalsWithExitCodeZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    LocalProxy p(kBin);
    ASSERT_TRUE(p.ready());
    p.child().signal(sig);
    EXPECT_EQ(p.child().wait(10s), 0) << sig;
  }
}

TEST(Process, ListenFailureIsFatal) {
  LocalProxy first(kBin);
  ASSERT_TRUE(first.ready());
  for (const std::string& port : {std::to_string(first.port()), std::string("70000")}) {
    Child second(kBin, {"-p", port});
    EXPECT_EQ(second.wait(10s), 1) << port;
    EXPECT_TRUE(contains(second.err(), "\x1b[31mFATA\x1b[0m[")) << second.err();
    EXPECT_TRUE(contains(second.err(), "启动HTTP服务失败: ")) << second.err();
  }
}

TEST(Process, VerboseListsRoutes) {
  LocalProxy p(kBin, {}, {"-v"});
  ASSERT_TRUE(p.ready());
  EXPECT_TRUE(p.child().waitOut(
      [](const std::string& o) { return contains(o, "/start") && contains(o, "/kill"); }, 5s))
      << p.child().out();
}

}  // namespace
}  // namespace lp::test
