// The live view against the real binary: traffic, connections and their closing, the server
// probe and the page, with real clients carrying known transfers through our own far end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/programs.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::uint64_t MiB = 1024 * 1024;

// The envelope of an answer, or null when the body is not JSON.
json envelope(const std::string& answer) { return json::parse(httpBody(answer), nullptr, false); }

std::uint64_t at(const json& j, std::initializer_list<const char*> path) {
  const json* p = &j;
  for (const char* k : path) {
    if (!p->is_object() || !p->contains(k)) return 0;
    p = &(*p)[k];
  }
  return p->is_number_unsigned() ? p->get<std::uint64_t>() : 0;
}

// A proxy run through our far end, with the helpers the tests share.
class Running {
 public:
  explicit Running(const std::string& method = "aes-256-gcm")
      : proxy_(kBin), peer_(kPeer, method), socksPort_(freePort()) {
    ready_ =
        proxy_.ready() && peer_.port() > 0 &&
        contains(proxy_.post("/start", startBody(method, peer_.port(), socksPort_)), "\"success\"");
  }
  bool ready() const { return ready_; }
  LocalProxy& proxy() { return proxy_; }
  int socksPort() const { return socksPort_; }
  int peerPort() const { return peer_.port(); }

  json traffic() { return envelope(proxy_.post("/traffic"))["data"]; }
  json connections() { return envelope(proxy_.post("/connections"))["data"]["connections"]; }
  // The open connection to this target, or null.
  json connectionTo(const std::string& target) {
    for (const auto& c : connections())
      if (c["target"] == target) return c;
    return nullptr;
  }

 private:
  LocalProxy proxy_;
  FarPeer peer_;
  int socksPort_;
  bool ready_ = false;
};

std::string target(int port) { return "127.0.0.1:" + std::to_string(port); }

// An origin that sends `chunk` bytes each time the client sends it one byte, until it goes.
std::unique_ptr<ScriptedServer> chunkOrigin(std::size_t chunk) {
  return std::make_unique<ScriptedServer>([chunk](Socket& s, const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::recv(s.fd(), &c, 1, 0) <= 0) break;
      if (s.sendUpTo(chunk, 10s) != chunk) break;
    }
  });
}

// An origin that takes the client's bytes and counts them, answering nothing.
std::unique_ptr<ScriptedServer> sinkOrigin(std::atomic<std::size_t>& got) {
  return std::make_unique<ScriptedServer>([&got](Socket& s, const std::atomic<bool>& stop) {
    char buf[65536];
    while (!stop) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
}

// An HTTP origin that answers every request with a fixed status line and records the requests.
class HttpOrigin {
 public:
  explicit HttpOrigin(std::string statusLine)
      : server_([this, statusLine](Socket& s, const std::atomic<bool>& stop) {
          std::string request;
          while (!stop && request.find("\r\n\r\n") == std::string::npos) {
            const std::string part = s.recv(1, 100ms);
            if (part.empty() && !s.open()) return;
            request += part;
          }
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          s.send(statusLine + "\r\nContent-Length: 2\r\n\r\nok");
        }) {}
  int port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  ScriptedServer server_;
};

// An origin that reads whatever comes and never answers.
std::unique_ptr<ScriptedServer> silentOrigin() {
  return std::make_unique<ScriptedServer>([](Socket& s, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(s.fd(), buf, sizeof buf, 0) <= 0) break;
    }
  });
}

TEST(LiveView, BeforeAnyRunAndWithBadInput) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();

  const json t = envelope(p.post("/traffic"));
  EXPECT_EQ(t["code"], 200);
  EXPECT_EQ(t["status"], "success");
  const json& d = t["data"];
  EXPECT_EQ(d["running"], false);
  EXPECT_TRUE(d["run"].is_null());
  EXPECT_EQ(d["rate"], json::parse(R"({"up":0,"down":0,"up_avg_10s":0,"down_avg_10s":0})"));
  EXPECT_EQ(d["process"]["total"], json::parse(R"({"up":0,"down":0})"));
  EXPECT_GT(at(d, {"process", "started_ms"}), 0u);
  EXPECT_LE(at(d, {"process", "started_ms"}), at(d, {"now_ms"}));
  EXPECT_EQ(envelope(p.post("/connections"))["data"]["connections"], json::array());

  const json notRunning = envelope(p.post("/probe", R"({"url":"http://127.0.0.1:9/"})"));
  EXPECT_EQ(notRunning["code"], 201);
  EXPECT_EQ(notRunning["status"], "not start yet");

  struct Bad {
    const char* path;
    const char* body;
  };
  for (const Bad& b :
       {Bad{"/connections/close", ""}, Bad{"/connections/close", "{}"},
        Bad{"/connections/close", R"({"id":0})"}, Bad{"/connections/close", R"({"id":-3})"},
        Bad{"/connections/close", R"({"id":"3"})"}, Bad{"/connections/close", "[3]"},
        Bad{"/probe", ""}, Bad{"/probe", "{}"}, Bad{"/probe", R"({"url":7})"},
        Bad{"/probe", R"({"url":"https://a.test/"})"},
        Bad{"/probe", R"({"url":"http://a.test/","timeout_ms":0})"},
        Bad{"/probe", R"({"url":"http://a.test/","timeout_ms":30001})"},
        Bad{"/probe", R"({"url":"http://a.test/","timeout_ms":2.5})"},
        Bad{"/probe", R"({"url":"http://a.test/","timeout_ms":"100"})"}}) {
    const std::string a = p.post(b.path, b.body);
    EXPECT_EQ(httpStatus(a), 400) << b.path << " " << b.body;
    const json e = envelope(a);
    EXPECT_EQ(e["code"], 400) << b.body;
    EXPECT_EQ(e["status"], "fail") << b.body;
    EXPECT_EQ(e["message"].get<std::string>().rfind("请求参数不正确: ", 0), 0u) << a;
  }
  const json missing = envelope(p.post("/connections/close", R"({"id":99})"));
  EXPECT_EQ(missing["code"], 404);
  EXPECT_EQ(missing["status"], "fail");
  EXPECT_TRUE(contains(missing["message"], "99")) << missing;
}

TEST(LiveView, ThePageIsServedToLocalCallersOnly) {
  LocalProxy p(kBin);
  ASSERT_TRUE(p.ready()) << p.child().err();
  auto get = [&](const std::string& path, const std::string& host = "127.0.0.1") {
    return rawHttp(p.port(),
                   "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  };
  const std::string page = get("/");
  EXPECT_EQ(httpStatus(page), 200);
  EXPECT_TRUE(contains(page, "Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_TRUE(contains(page,
                       "Content-Security-Policy: default-src 'none'; script-src 'self'; "
                       "style-src 'self'; connect-src 'self'; img-src 'self'; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'\r\n"))
      << page;
  EXPECT_TRUE(contains(httpBody(page), "<script src=\"/app.js\""));
  // Everything the page loads comes from this origin.
  const std::string html = httpBody(page);
  const std::regex ref("(src|href)=\"([^\"]*)\"");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it, ++refs) {
    const std::string where = (*it)[2];
    EXPECT_TRUE(where.size() > 1 && where[0] == '/' && where[1] != '/') << where;
  }
  EXPECT_EQ(refs, 2);
  const std::string js = get("/app.js");
  EXPECT_EQ(httpStatus(js), 200);
  EXPECT_TRUE(contains(js, "Content-Type: text/javascript; charset=utf-8\r\n"));
  EXPECT_TRUE(contains(httpBody(js), "/traffic"));
  EXPECT_FALSE(contains(httpBody(js), "innerHTML"));
  EXPECT_EQ(httpStatus(get("/app.css")), 200);

  EXPECT_EQ(httpStatus(get("/", "evil.example:" + std::to_string(p.port()))), 403);
  for (const char* path : {"/nope", "/status", "/index.html", "/appxjs", "/app.js/"}) {
    const std::string a = get(path);
    EXPECT_EQ(httpStatus(a), 404) << path;
    EXPECT_EQ(httpBody(a), "404 page not found") << path;
  }
  EXPECT_EQ(httpStatus(p.post("/")), 404);
}

TEST(LiveView, CountsKnownTransfersAndListsTheConnection) {
  Running r;
  ASSERT_TRUE(r.ready()) << r.proxy().child().err();
  auto origin = chunkOrigin(MiB);
  Socket c = socksConnect(r.socksPort(), target(origin->port()));
  ASSERT_TRUE(c.ok());

  // Each byte up asks for one MiB down: the listed counts grow with what the client has seen.
  std::uint64_t lastDown = 0, lastUp = 0;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.send("x"));
    ASSERT_EQ(c.recv(MiB, 10s).size(), MiB);
    const json conn = r.connectionTo(target(origin->port()));
    ASSERT_FALSE(conn.is_null()) << r.connections();
    EXPECT_GE(at(conn, {"down"}), static_cast<std::uint64_t>(i) * MiB);
    EXPECT_GT(at(conn, {"down"}), lastDown);
    EXPECT_GT(at(conn, {"up"}), lastUp);
    lastDown = at(conn, {"down"});
    lastUp = at(conn, {"up"});
    EXPECT_TRUE(contains(conn["client"], "127.0.0.1:")) << conn;
    EXPECT_EQ(conn["run"], 1);
    EXPECT_GT(at(conn, {"started_ms"}), 0u);
  }
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(c.send("x"));
    ASSERT_EQ(c.recv(MiB, 10s).size(), MiB);
  }
  // 10 MiB arrived: the totals show them within a second.
  EXPECT_TRUE(eventually(
      [&] {
        const json t = r.traffic();
        return at(t, {"process", "tcp", "down"}) >= 10 * MiB &&
               at(t, {"run", "tcp", "down"}) >= 10 * MiB &&
               at(t, {"run", "total", "down"}) >= 10 * MiB && at(t, {"tcp_connections"}) == 1;
      },
      1s))
      << r.traffic();

  // An upload, counted up.
  std::atomic<std::size_t> sunk{0};
  auto sink = sinkOrigin(sunk);
  {
    Socket u = socksConnect(r.socksPort(), target(sink->port()));
    ASSERT_TRUE(u.ok());
    ASSERT_EQ(u.sendUpTo(3 * MiB, 10s), 3 * MiB);
    ASSERT_TRUE(eventually([&] { return sunk == 3 * MiB; }, 10s));
    EXPECT_GE(at(r.connectionTo(target(sink->port())), {"up"}), 3 * MiB);
  }
  // A datagram each way.
  EchoServer echo;
  ASSERT_FALSE(socksUdp(r.socksPort(), target(echo.udpPort()), "ping").empty());

  const json t = r.traffic();
  EXPECT_EQ(t["running"], true);
  EXPECT_GE(at(t, {"process", "tcp", "up"}), 3 * MiB);
  // Each datagram counts once, at its wire length: a 32-byte salt, the IPv4 target (7 bytes),
  // "ping" and a 16-byte tag each way (the client may have sent it more than once).
  constexpr std::uint64_t kWire = 32 + 7 + 4 + 16;
  EXPECT_GE(at(t, {"process", "udp", "up"}), kWire);
  EXPECT_EQ(at(t, {"process", "udp", "up"}) % kWire, 0u);
  EXPECT_GE(at(t, {"process", "udp", "down"}), kWire);
  EXPECT_EQ(at(t, {"process", "udp", "down"}) % kWire, 0u);
  EXPECT_EQ(at(t, {"run", "udp", "down"}), at(t, {"process", "udp", "down"}));
  EXPECT_EQ(at(t, {"process", "total", "down"}),
            at(t, {"process", "tcp", "down"}) + at(t, {"process", "udp", "down"}));
  EXPECT_EQ(at(t, {"udp_associations"}), 1u);
  EXPECT_EQ(t["run"]["socks"], target(r.socksPort()));
  EXPECT_EQ(t["run"]["server"], target(r.peerPort()));
  EXPECT_EQ(t["run"]["method"], "aes-256-gcm");
  // The rate window saw the download: some second of the last minute carried a MiB or more.
  EXPECT_TRUE(eventually(
      [&] {
        const json now = r.traffic();
        for (const auto& v : now["history"]["down"])
          if (v.get<std::uint64_t>() >= MiB) return true;
        return false;
      },
      3s))
      << r.traffic();

  // No identity, token or password in any answer.
  for (const std::string& answer :
       {r.proxy().post("/traffic"), r.proxy().post("/connections"), r.proxy().post("/status")})
    for (const char* secret : {"secret pass", "\"uid\"", "\"cid\"", "bw_limit", "token"})
      EXPECT_FALSE(contains(answer, secret)) << secret << " in " << answer;

  // Connections that end leave the list, not the totals; a stopped proxy shows zero rates.
  c.reset();
  EXPECT_TRUE(eventually([&] { return r.connectionTo(target(origin->port())).is_null(); }, 5s));
  ASSERT_TRUE(contains(r.proxy().post("/stop"), "\"success\""));
  const json stopped = r.traffic();
  EXPECT_EQ(stopped["running"], false);
  EXPECT_TRUE(stopped["run"].is_null());
  EXPECT_EQ(stopped["rate"], json::parse(R"({"up":0,"down":0,"up_avg_10s":0,"down_avg_10s":0})"));
  EXPECT_GE(at(stopped, {"process", "tcp", "down"}), 10 * MiB);
}

TEST(LiveView, ClosingAConnectionEndsItForItsClient) {
  Running r;
  ASSERT_TRUE(r.ready()) << r.proxy().child().err();
  EchoServer echo;
  Socket kept = socksConnect(r.socksPort(), target(echo.port()));
  Socket closed = socksConnect(r.socksPort(), target(echo.port()));
  ASSERT_TRUE(kept.ok() && closed.ok());
  ASSERT_TRUE(closed.send("hello"));
  ASSERT_EQ(closed.recv(5, 5s), "hello");

  // The connection whose client port is `closed`'s local port.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(closed.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string client = target(ntohs(a.sin_port));
  json id;
  for (const auto& conn : r.connections())
    if (conn["client"] == client) id = conn["id"];
  ASSERT_FALSE(id.is_null()) << r.connections();

  const json done = envelope(r.proxy().post("/connections/close", json{{"id", id}}.dump()));
  EXPECT_EQ(done["code"], 200) << done;
  EXPECT_EQ(done["status"], "success");
  EXPECT_TRUE(closed.waitEnd(5s).ended);
  const json again = envelope(r.proxy().post("/connections/close", json{{"id", id}}.dump()));
  EXPECT_EQ(again["code"], 404) << again;
  EXPECT_EQ(r.connections().size(), 1u);
  // The other connection carries on.
  ASSERT_TRUE(kept.send("still"));
  EXPECT_EQ(kept.recv(5, 5s), "still");
}

TEST(LiveView, ProbeMeasuresTheServerThroughTheTunnel) {
  Running r;
  ASSERT_TRUE(r.ready()) << r.proxy().child().err();
  HttpOrigin origin("HTTP/1.1 204 No Content");
  const std::string url = "http://" + target(origin.port()) + "/where?x=1";
  const json ok = envelope(r.proxy().post("/probe", json{{"url", url}}.dump(), 10s));
  EXPECT_EQ(ok["code"], 200) << ok;
  EXPECT_EQ(ok["status"], "success");
  const json& d = ok["data"];
  EXPECT_EQ(d["status_line"], "HTTP/1.1 204 No Content");
  EXPECT_EQ(d["url"], url);
  EXPECT_EQ(d["server"], target(r.peerPort()));
  EXPECT_GT(d["connect_ms"].get<double>(), 0);
  EXPECT_GT(d["first_byte_ms"].get<double>(), 0);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0], "GET /where?x=1 HTTP/1.1\r\nHost: " + target(origin.port()) +
                                      "\r\nConnection: close\r\n\r\n");

  // The far end cannot reach the target: it closes the tunnel, and the probe says so.
  const json refused = envelope(
      r.proxy().post("/probe", json{{"url", "http://" + target(freePort()) + "/"}}.dump()));
  EXPECT_EQ(refused["code"], 502) << refused;
  EXPECT_EQ(refused["status"], "fail");

  // A target that never answers: the timeout answers, with the stage it stopped in.
  auto silent = silentOrigin();
  const std::string quiet = "http://" + target(silent->port()) + "/";
  const json late =
      envelope(r.proxy().post("/probe", json{{"url", quiet}, {"timeout_ms", 300}}.dump()));
  EXPECT_EQ(late["code"], 504) << late;
  EXPECT_EQ(late["status"], "fail");
  EXPECT_TRUE(contains(late["message"], "300 ms")) << late;

  // At most four at once: the others are refused at once, not queued.
  std::vector<std::future<json>> all;
  for (int i = 0; i < 6; ++i)
    all.push_back(std::async(std::launch::async, [&] {
      return envelope(
          r.proxy().post("/probe", json{{"url", quiet}, {"timeout_ms", 3000}}.dump(), 10s));
    }));
  int busy = 0, timedOut = 0;
  for (auto& f : all) {
    const json e = f.get();
    if (e["code"] == 429) ++busy;
    if (e["code"] == 504) ++timedOut;
  }
  EXPECT_GE(busy, 1);
  EXPECT_LE(timedOut, 4);
  EXPECT_EQ(busy + timedOut, 6);
}

}  // namespace
}  // namespace lp::test
