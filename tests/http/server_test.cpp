// The control server in this process, on a loopback port, driven by raw sockets.
#include "cmds/windows/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "net/asio.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/proxy.h"

namespace lp::http {
namespace {

using namespace std::chrono_literals;
using test::httpBody;
using test::httpStatus;
using test::Socket;
using Clock = std::chrono::steady_clock;

// A server serving on a thread of its own until the end of the scope.
class Running {
 public:
  explicit Running(ServerOptions options = {}) : server(options) {}
  ~Running() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    thread_ = std::thread([this] { server.run(); });
  }
  int port() const { return server.port(); }
  Server server;

 private:
  std::thread thread_;
};

// Handlers await it until the test opens it (at the latest at the end of the scope, so a failed
// assertion cannot leave the server waiting on a handler).
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    for (const auto& t : waiting_) asio::post(t->get_executor(), [t] { t->cancel(); });
    waiting_.clear();
  }
  asio::awaitable<void> wait() {
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  Clock::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (opened_) co_return;
      waiting_.push_back(t);
    }
    std::ignore = co_await t->async_wait(net::useTuple);
  }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

asio::awaitable<void> fast(const Request&, Response& res) {
  res.setContent("fast", "text/plain");
  co_return;
}

std::string request(const std::string& path, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Reads one reply with a Content-Length from a kept connection.
std::string readReply(Socket& s) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::string more = s.recv(1, 5s);
    if (more.empty()) return got;
    got += more;
  }
  const auto at = got.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
  return got + s.recv(length, 5s);
}

TEST(Server, HandlerCrashAnswers500AndServerCarriesOn) {
  test::LogCapture log;
  Running r;
  r.server.Post("/boom", [](const Request&, Response& res) -> asio::awaitable<void> {
    res.setContent("half done", "text/plain");
    throw std::runtime_error("boom");
    co_return;
  });
  r.server.Post("/fast", &fast);
  r.start();
  const std::string crashed = test::rawHttp(r.port(), request("/boom"));
  EXPECT_EQ(httpStatus(crashed), 500) << crashed;
  EXPECT_EQ(httpBody(crashed), "");
  EXPECT_NE(crashed.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(httpBody(test::rawHttp(r.port(), request("/fast", "Connection: close\r\n"))), "fast");
  const auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "panic recovered: POST /boom: boom"), 1)
      << ::testing::PrintToString(messages);
}

// A handler that waits (for another thread's answer) holds only its own connection: the server's
// one thread serves the others meanwhile.
TEST(Server, WaitingHandlerHoldsOnlyItsOwnConnection) {
  Running r;
  Gate gate;
  std::atomic<int> entered{0};
  r.server.Post("/block", [&](const Request&, Response& res) -> asio::awaitable<void> {
    ++entered;
    co_await gate.wait();
    res.setContent("done", "text/plain");
  });
  r.server.Post("/fast", &fast);
  r.start();

  Socket blocked(r.port());
  ASSERT_TRUE(blocked.send(request("/block")));
  ASSERT_TRUE(test::eventually([&] { return entered == 1; }, 5s));
  for (int i = 0; i < 3; ++i) {
    const std::string answer =
        test::rawHttp(r.port(), request("/fast", "Connection: close\r\n"), 5s);
    EXPECT_EQ(httpBody(answer), "fast") << answer;
  }
  gate.open();
  EXPECT_EQ(httpBody(readReply(blocked)), "done");
}

// A refused request's body is never read as a request, however it arrives, and the refusal
// reaches the client although it is still sending when the server closes.
TEST(Server, RefusedRequestsBodyIsNeverParsed) {
  Running r;
  std::atomic<int> ran{0};
  r.server.setGuard([](const Request& req, Response& res) {
    if (!req.hasHeader("Origin")) return true;
    res.status = 403;
    return false;
  });
  r.server.Post("/count", [&](const Request&, Response&) -> asio::awaitable<void> {
    ++ran;
    co_return;
  });
  r.start();

  const std::string hidden = request("/count");
  std::string body;
  while (body.size() < 256 * 1024) body += std::string(4096 - hidden.size(), ' ') + hidden;
  Socket s(r.port());
  ASSERT_TRUE(s.send(request("/count", "Origin: http://evil.example\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n")));
  ASSERT_TRUE(s.send(body));
  const auto end = s.waitEnd(10s);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(httpStatus(end.data), 403) << end.data;
  EXPECT_NE(end.data.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(httpStatus(test::rawHttp(r.port(), request("/count", "Connection: close\r\n"))), 200);
  EXPECT_EQ(ran, 1);
}

TEST(Server, ExpectContinueOnlyWhenTheBodyIsWanted) {
  Running r;
  r.server.Post("/echo", [](const Request& req, Response& res) -> asio::awaitable<void> {
    res.setContent(req.body, "x/y");
    co_return;
  });
  r.start();

  Socket wanted(r.port());
  ASSERT_TRUE(wanted.send(request("/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(wanted.recv(interim.size(), 5s), interim);
  ASSERT_TRUE(wanted.send("hello"));
  EXPECT_EQ(httpBody(readReply(wanted)), "hello");

  Socket unwanted(r.port());
  ASSERT_TRUE(unwanted.send(request("/nope", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  const auto end = unwanted.waitEnd(5s);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(httpStatus(end.data), 404) << end.data;
}

// Each phase has a deadline for all of it, so a client that trickles bytes cannot hold a
// connection longer than one that sends nothing.
TEST(Server, DeadlinesEndConnectionsThatTakeTooLong) {
  ServerOptions options;
  options.idleTimeout = 200ms;
  options.headTimeout = 400ms;
  options.bodyTimeout = 400ms;
  Running r(options);
  r.server.Post("/fast", &fast);
  r.start();

  struct Case {
    const char* name;
    std::string first;  // sent at once (a request is answered first if it is whole)
    char drip;          // then sent every 50 ms; '\0': nothing
  };
  const Case cases[] = {
      {"silent from the start", "", '\0'},
      {"silent after a reply", request("/fast"), '\0'},
      {"head one byte at a time", "POST /fast HTTP/1.1\r\nX-Slow: ", 'a'},
      {"body one byte at a time", request("/fast", "Content-Length: 100000\r\n"), 'b'},
  };
  for (const auto& c : cases) {
    Socket s(r.port());
    ASSERT_TRUE(s.ok());
    if (!c.first.empty()) {
      ASSERT_TRUE(s.send(c.first));
    }
    test::Ending seen;
    const auto limit = Clock::now() + 10s;
    while (!seen.ended && Clock::now() < limit) {
      if (c.drip != '\0' && !s.send(std::string(1, c.drip))) {
        seen.ended = true;  // the server is gone
        break;
      }
      const auto more = s.waitEnd(50ms);
      seen.ended = more.ended;
      seen.data += more.data;
    }
    EXPECT_TRUE(seen.ended) << c.name;
    EXPECT_EQ(httpBody(seen.data), c.first == request("/fast") ? "fast" : "") << c.name;
  }
}

TEST(Server, AtTheBoundNewConnectionsPushOutIdleOnesFirst) {
  ServerOptions options;
  options.maxConnections = 3;
  Running r(options);
  r.server.Post("/fast", &fast);
  r.start();

  // Idle in this order, each after one reply.
  std::vector<Socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(r.port());
    ASSERT_TRUE(idle.back().send(request("/fast")));
    ASSERT_EQ(httpBody(readReply(idle.back())), "fast");
  }
  Socket fourth(r.port());
  ASSERT_TRUE(fourth.send(request("/fast")));
  EXPECT_EQ(httpBody(readReply(fourth)), "fast");
  EXPECT_TRUE(idle[0].waitEnd(5s).ended) << "the longest idle makes room";
  EXPECT_TRUE(idle[1].open());
  EXPECT_TRUE(idle[2].open());

  // A connection in the middle of a request goes after every idle one (the interim reply shows
  // that the server is reading this one's body).
  ASSERT_TRUE(idle[1].send(request("/fast", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(idle[1].recv(interim.size(), 5s), interim);
  Socket fifth(r.port());
  ASSERT_TRUE(fifth.send(request("/fast")));
  EXPECT_EQ(httpBody(readReply(fifth)), "fast");
  EXPECT_TRUE(idle[2].waitEnd(5s).ended);
  EXPECT_TRUE(fourth.open());
  ASSERT_TRUE(idle[1].send("hello"));
  EXPECT_EQ(httpBody(readReply(idle[1])), "fast");
}

TEST(Server, AtTheBoundConnectionsRunningHandlersStay) {
  ServerOptions options;
  options.maxConnections = 2;
  Running r(options);
  Gate gate;
  std::atomic<int> entered{0};
  r.server.Post("/block", [&](const Request&, Response& res) -> asio::awaitable<void> {
    ++entered;
    co_await gate.wait();
    res.setContent("done", "text/plain");
  });
  r.start();

  Socket a(r.port()), b(r.port());
  ASSERT_TRUE(a.send(request("/block")) && b.send(request("/block")));
  ASSERT_TRUE(test::eventually([&] { return entered == 2; }, 5s));
  Socket late(r.port());
  const auto end = late.waitEnd(5s);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.data, "");
  gate.open();
  EXPECT_EQ(httpBody(readReply(a)), "done");
  EXPECT_EQ(httpBody(readReply(b)), "done");
}

// A client that asks for answers and never takes them: the receive buffer is kept small, so the
// server's write of a large answer stalls at once.
Socket neverReading(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Socket::adopt(-1);
  }
  return Socket::adopt(fd);
}

bool readable(const Socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Answers that nobody takes must not hold the slots until the write deadline: the connection whose
// answer has waited longest makes room, no further request is read behind a stalled answer, and
// a connection that is running a handler still stays.
TEST(Server, AtTheBoundStalledAnswersMakeRoom) {
  ServerOptions options;
  options.maxConnections = 3;
  options.writeTimeout = 1h;  // only pushing out can free a slot within the test
  Running r(options);
  Gate gate;
  std::atomic<int> entered{0}, bigAnswers{0};
  r.server.Post("/block", [&](const Request&, Response& res) -> asio::awaitable<void> {
    ++entered;
    co_await gate.wait();
    res.setContent("done", "text/plain");
  });
  r.server.Get("/big", [&](const Request&, Response& res) -> asio::awaitable<void> {
    ++bigAnswers;
    res.setContent(std::string(16u << 20, 'b'), "application/octet-stream");
    co_return;
  });
  r.server.Post("/fast", &fast);
  r.start();

  Socket handling(r.port());
  ASSERT_TRUE(handling.send(request("/block")));
  ASSERT_TRUE(test::eventually([&] { return entered == 1; }, 5s));
  // Two clients pipeline requests for the large answer and never read; the first bytes arriving
  // show that the server is writing.
  const std::string pipelined = std::string("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n") +
                                request("/fast") + "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<Socket> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(neverReading(r.port()));
    ASSERT_TRUE(stalled.back().ok());
    ASSERT_TRUE(stalled.back().send(pipelined));
    ASSERT_TRUE(readable(stalled.back(), 5s)) << i;
  }

  for (int i = 0; i < 2; ++i) {
    Socket late(r.port());
    ASSERT_TRUE(late.send(request("/fast", "Connection: close\r\n")));
    EXPECT_EQ(httpBody(late.waitEnd(10s).data), "fast") << i;
    if (i == 0) {
      EXPECT_TRUE(stalled[0].waitEnd(10s).ended) << "the oldest stalled answer makes room";
      EXPECT_TRUE(stalled[1].open());
    }
  }
  // Behind each stalled answer, the pipelined requests were never read.
  EXPECT_EQ(bigAnswers, 2);
  gate.open();
  EXPECT_EQ(httpBody(readReply(handling)), "done");
}

TEST(Server, GetAndPostRoutesAnswerOnlyTheirOwnMethod) {
  Running r;
  r.server.Get("/page", [](const Request&, Response& res) -> asio::awaitable<void> {
    res.setContent("page", "text/html");
    co_return;
  });
  r.server.Post("/fast", &fast);
  r.start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  for (const Case& c : {Case{"GET", "/page", 200, "page"}, Case{"HEAD", "/page", 200, ""},
                        Case{"POST", "/page", 404, "404 page not found"},
                        Case{"GET", "/fast", 404, "404 page not found"},
                        Case{"GET", "/page/", 404, "404 page not found"},
                        Case{"GET", "/fast/", 404, "404 page not found"},
                        Case{"POST", "/fast/", 307, ""}, Case{"POST", "/fast", 200, "fast"}}) {
    const std::string reply =
        test::rawHttp(r.port(), std::string(c.method) + " " + c.path +
                                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(httpStatus(reply), c.status) << c.method << " " << c.path << "\n" << reply;
    EXPECT_EQ(httpBody(reply), c.body) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace lp::http
