// The whole road: the controlling program starts the proxy, real clients use it, every byte
// crosses the tunnel to our own far end and on to a local origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <random>
#include <regex>

#include "socks/socks.h"
#include "support/process.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

const std::string kBin = LOCALPROXY_BIN;
const std::string kPeer = LOCALPROXY_PEER;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A local HTTP origin with one large body, and a sink for logout notices.
class Origin {
 public:
  explicit Origin(const std::string& host = "127.0.0.1") {
    std::mt19937 rng(7);
    blob_.resize(3 * 1024 * 1024 + 12345);
    for (auto& c : blob_) c = static_cast<char>(rng());
    svr_.Get("/blob", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(blob_, "application/octet-stream");
    });
    svr_.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      notices_.push_back(req.body);
      contentTypes_.push_back(req.get_header_value("Content-Type"));
      res.status = 500;
      res.set_content("bye & thanks", "text/plain");
    });
    port_ = svr_.bind_to_any_port(host);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~Origin() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& blob() const { return blob_; }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard lock(mutex_);
    return contentTypes_;
  }

 private:
  httplib::Server svr_;
  std::string blob_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> notices_, contentTypes_;
};

// A UDP echo server on loopback.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0)
          sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP echo server on loopback, for connections that outlive a stop.
class TcpEcho {
 public:
  TcpEcho() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        workers_.emplace_back([this, c] {
          char buf[4096];
          while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0) continue;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          }
          close(c);
        });
      }
    });
  }
  ~TcpEcho() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A SOCKS5 client connection made by hand: greeting, CONNECT, then raw bytes.
class SocksClient {
 public:
  SocksClient(int proxyPort, const std::string& target) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(proxyPort));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const auto addr = socks::ParseAddr(target);
    std::string hello = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00", 3) +
                        std::string(reinterpret_cast<const char*>(addr.data()), addr.size());
    send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL);
    ok_ =
        recvExactly(2 + 10) == std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  }
  ~SocksClient() { close(fd_); }
  bool ok() const { return ok_; }
  std::string echo(const std::string& data) {
    send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    return recvExactly(data.size());
  }

 private:
  std::string recvExactly(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class Peer {
 public:
  Peer(const std::string& method, const std::string& password)
      : child_(kPeer, {"--method", method, "--password", password}) {
    child_.waitOut(
        [](const std::string& o) { return contains(o, "\n") || contains(o, "listening "); }, 10s);
    std::smatch m;
    const std::string out = child_.out();
    if (std::regex_search(out, m, std::regex("listening (\\d+)"))) port_ = std::stoi(m[1]);
  }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  Child child_;
  int port_ = 0;
};

class Proxy {
 public:
  Proxy() {
    // A port that was free a moment ago may be taken by a parallel test: then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      child_ = std::make_unique<Child>(kBin,
                                       std::vector<std::string>{"-p", std::to_string(port_), "-v"});
      if (child_->waitErr([](const std::string& e) { return contains(e, " http listen on: "); },
                          10s) &&
          !child_->wait(100ms).has_value())
        break;
    }
    for (int i = 0; i < 200 && rawHttp(port_, postRequest("/status", "")).empty(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  std::string post(const std::string& path, const std::string& body = "") {
    return rawHttp(port_, postRequest(path, body));
  }
  Child& child() { return *child_; }

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// Whether a TCP listener answers on 127.0.0.1:port.
bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string startBody(const std::string& method, int serverPort, int localPort,
                      const std::string& extra = "") {
  return "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(serverPort) +
         ",\"method\":\"" + method +
         "\",\"password\":\"secret pass\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
         std::to_string(localPort) + ",\"uid\":1001,\"company_id\":7" + extra + "}";
}

// Sends one SOCKS5 UDP request datagram and returns the reply (empty on timeout).
std::string udpRoundTrip(int proxyPort, const std::string& datagram) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(proxyPort));
  std::string reply;
  for (int attempt = 0; attempt < 20 && reply.empty(); ++attempt) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 250) > 0) {
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::string socksUdp(const std::string& target, const std::string& payload) {
  const auto a = socks::ParseAddr(target);
  return std::string(3, '\0') + std::string(reinterpret_cast<const char*>(a.data()), a.size()) +
         payload;
}

class EveryMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryMethod, CarriesTcpAndUdpThroughTheTunnel) {
  static Origin origin;
  static Origin origin6("::1");
  static Echo echo;
  static Proxy proxy;
  const std::string method = GetParam();
  Peer peer(method, "secret pass");
  ASSERT_GT(peer.port(), 0) << peer.child().err();
  const int localPort = freePort();

  const std::string started = proxy.post("/start", startBody(method, peer.port(), localPort));
  ASSERT_EQ(httpBody(started), "{\"code\":200,\"message\":\"启动成功，监听地址：127.0.0.1:" +
                                   std::to_string(localPort) + "\",\"status\":\"success\"}\n");
  // The answer comes once the listener is open.
  ASSERT_TRUE(listening(localPort));

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Child curl("/usr/bin/curl", {"-sS", "--max-time", "20", "--socks5-hostname",
                                 "127.0.0.1:" + std::to_string(localPort),
                                 "http://" + host + ":" + std::to_string(origin.port()) + "/blob"});
    ASSERT_EQ(curl.wait(30s), 0) << curl.err();
    EXPECT_TRUE(curl.out() == origin.blob())
        << method << " via " << host << ": " << curl.out().size() << " bytes";
  }
  {
    Child curl("/usr/bin/curl", {"-sS", "--max-time", "20", "--socks5-hostname",
                                 "127.0.0.1:" + std::to_string(localPort),
                                 "http://[::1]:" + std::to_string(origin6.port()) + "/blob"});
    ASSERT_EQ(curl.wait(30s), 0) << curl.err();
    EXPECT_TRUE(curl.out() == origin6.blob()) << method << " via [::1]";
  }
  EXPECT_TRUE(peer.child().waitOut(
      [&](const std::string& o) {
        return contains(o,
                        "tcp target=[::1]:" + std::to_string(origin6.port()) + " type=14 token=");
      },
      5s))
      << peer.child().out();
  EXPECT_TRUE(peer.child().waitOut(
      [&](const std::string& o) {
        return contains(o, "tcp target=127.0.0.1:" + std::to_string(origin.port()) +
                               " type=11 token={\"uid\":1001,\"cid\":7,\"bw_limit\":2}") &&
               contains(
                   o, "tcp target=localhost:" + std::to_string(origin.port()) + " type=13 token=");
      },
      5s))
      << peer.child().out();

  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  const std::string reply = udpRoundTrip(localPort, socksUdp(target, "ping " + method));
  EXPECT_EQ(reply, socksUdp(target, "ping " + method)) << method;

  EXPECT_EQ(httpBody(proxy.post("/stop")),
            "{\"code\":200,\"message\":\"停止成功\",\"status\":\"success\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod,
                         ::testing::Values("AEAD_AES_128_GCM", "AEAD_AES_192_GCM",
                                           "AEAD_AES_256_GCM", "AEAD_CHACHA20_POLY1305",
                                           "AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
                                           "AES-128-CFB", "AES-192-CFB", "AES-256-CFB",
                                           "CHACHA20-IETF", "XCHACHA20", "dummy",
                                           "chacha20-ietf-poly1305"),
                         [](const auto& p) {
                           std::string n = p.param;
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(StartStop, RepliesOfEveryCase) {
  Proxy proxy;
  const int lp1 = freePort();
  struct Step {
    std::string path, body;
    int http;
    std::string reply;
  };
  const std::string p1 = std::to_string(lp1);
  const Step steps[] = {
      {"/stop", "", 200, R"({"code":201,"message":"VPN未启动","status":"not start yet"})"},
      {"/start", "", 400, R"({"code":400,"message":"请求参数不正确: EOF","status":"fail"})"},
      {"/start", R"({"method":"aes-128-gcm","uid":1,"company_id":1})", 400,
       R"({"code":400,"message":"请求参数不正确: Key: 'StartReq.LocalPort' Error:Field validation for 'LocalPort' failed on the 'required' tag","status":"fail"})"},
      {"/start", R"({"local_port":)" + p1 + R"(,"method":"rc4-md5","uid":1,"company_id":1})", 400,
       R"({"code":400,"message":"请求设定的加密方式和密码错误cipher not supported","status":"fail"})"},
      {"/start", R"({"local_port":)" + p1 + R"(,"method":"dummy","company_id":1})", 400,
       R"({"code":400,"message":"uid参数错误","status":"fail"})"},
      {"/start", R"({"local_port":)" + p1 + R"(,"method":"dummy","uid":5,"company_id":-3})", 400,
       R"({"code":400,"message":"company参数错误","status":"fail"})"},
      {"/status", "", 200,
       R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})"},
      {"/start",
       R"({"local_addr":"127.0.0.1","local_port":)" + p1 +
           R"(,"method":"dummy","uid":5,"company_id":3})",
       200,
       R"({"code":200,"message":"启动成功，监听地址：127.0.0.1:)" + p1 +
           R"(","status":"success"})"},
      {"/status", "", 200,
       R"({"code":200,"data":{"running":true},"message":"查询运行状态","status":"success"})"},
      {"/start", R"({"local_port":)" + p1 + R"(,"method":"dummy","uid":9,"company_id":3})", 200,
       R"({"code":201,"message":"VPN已启动，请忽重复启动","status":"already started"})"},
      {"/start", R"({"local_port":)" + p1 + R"(,"method":"nope","uid":9,"company_id":3})", 400,
       R"({"code":400,"message":"请求设定的加密方式和密码错误cipher not supported","status":"fail"})"},
      {"/stop", "", 200, R"({"code":200,"message":"停止成功","status":"success"})"},
      {"/stop", "", 200, R"({"code":201,"message":"VPN未启动","status":"not start yet"})"},
      {"/status", "", 200,
       R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})"},
  };
  for (const auto& s : steps) {
    const std::string a = proxy.post(s.path, s.body);
    EXPECT_EQ(httpStatus(a), s.http) << s.path << " " << s.body;
    EXPECT_EQ(httpBody(a), s.reply + "\n") << s.path << " " << s.body;
  }
  // The first start's identity stayed in force; bw_limit below 1 became 2.
  EXPECT_TRUE(
      contains(proxy.child().err(), "setting kdtoken: {\"uid\":5,\"cid\":3,\"bw_limit\":2}"));
  EXPECT_FALSE(contains(proxy.child().err(), "\"uid\":9"));
}

TEST(StartStop, StopEndsTheListenerButNotTheConnections) {
  TcpEcho echo;
  Proxy proxy;
  Peer peer("aes-256-gcm", "secret pass");
  const int localPort = freePort();
  ASSERT_EQ(httpStatus(proxy.post("/start", startBody("aes-256-gcm", peer.port(), localPort))),
            200);
  auto before =
      std::make_unique<SocksClient>(localPort, "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(before->ok());
  EXPECT_EQ(before->echo("first"), "first");
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
  EXPECT_TRUE(proxy.child().waitErr(
      [](const std::string& e) { return contains(e, "TcpLocal: context done now"); }, 5s));
  EXPECT_EQ(before->echo("still here"), "still here");
  SocksClient after(localPort, "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_FALSE(after.ok());
}

TEST(Kill, ForwardsTheLogoutNoticeAndEnds) {
  Origin sink;
  Proxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/logout";
  proxy.post("/kill", R"({"url":")" + url + R"(","sid":"s&1","type":"pc"})");
  EXPECT_EQ(proxy.child().wait(20s), 0);
  ASSERT_EQ(sink.notices().size(), 1u);
  EXPECT_EQ(sink.notices()[0],
            R"({"intranet_ip":"","sid":"s\u00261","type":"pc","unique_identification":""})");
  EXPECT_EQ(sink.contentTypes()[0], "application/json;charset=utf-8");
  const std::string err = proxy.child().err();
  EXPECT_TRUE(contains(err, "请求参数: {\"intranet_ip\":\"\",\"sid\":\"***\"")) << err;
  EXPECT_FALSE(contains(err, "s\\u00261")) << "the sid must not reach the console";
  EXPECT_TRUE(contains(err, "bye & thanks")) << err;
}

TEST(Kill, HttpsNoticeNeedsATrustedCertificate) {
  const std::string dir = ::testing::TempDir();
  const std::string key = dir + "/logout-key.pem", cert = dir + "/logout-cert.pem";
  Child gen("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                 "/CN=localhost", "-keyout", key, "-out", cert, "-days", "1"});
  ASSERT_EQ(gen.wait(60s), 0) << gen.err();
  httplib::SSLServer sink(cert.c_str(), key.c_str());
  std::atomic<int> delivered{0};
  sink.Post("/logout", [&](const httplib::Request&, httplib::Response& res) {
    ++delivered;
    res.set_content("ok", "text/plain");
  });
  const int port = sink.bind_to_any_port("127.0.0.1");
  std::thread t([&] { sink.listen_after_bind(); });
  Proxy proxy;
  proxy.post("/kill",
             R"({"sid":"x","url":"https://localhost:)" + std::to_string(port) + R"(/logout"})");
  EXPECT_EQ(proxy.child().wait(20s), 0);
  EXPECT_EQ(delivered.load(), 0) << "a self-signed certificate must not be trusted";
  EXPECT_TRUE(contains(proxy.child().err(), "\x1b[31mERRO")) << proxy.child().err();
  sink.stop();
  t.join();
}

TEST(Kill, EndsOnEveryPath) {
  struct Case {
    std::string body, line, secret;
  };
  const Case cases[] = {
      {"{}", "", ""},
      {"not json", "请求参数不正确: ", ""},
      {R"({"sid":"x","url":""})", "unsupported protocol scheme", ""},
      {R"({"sid":"x","url":"http://127.0.0.1:1/"})", "Post \"http://127.0.0.1:1/\"", ""},
      // A failed notice names its address without the credentials in it.
      {R"({"sid":"x","url":"http://bob:s3cret@127.0.0.1:1/out?token=t0k3n"})",
       "Post \"http://***@127.0.0.1:1/out?token=***\"", "s3cret"},
      {R"({"sid":"x","url":"http://127.0.0.1:1/out?token=t0k3n&u=bob"})",
       "Post \"http://127.0.0.1:1/out?token=***&u=***\"", "t0k3n"},
  };
  for (const auto& c : cases) {
    Proxy proxy;
    proxy.post("/kill", c.body);
    EXPECT_EQ(proxy.child().wait(20s), 0) << c.body;
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(proxy.child().err(), c.line)) << proxy.child().err();
    }
    if (!c.secret.empty()) {
      EXPECT_FALSE(contains(proxy.child().err(), c.secret)) << proxy.child().err();
    }
  }
}

}  // namespace
}  // namespace lp::test
