// The whole road: the controlling program starts the proxy, real clients use it, every byte
// crosses the tunnel to our own far end and on to a local origin.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <random>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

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
      authorizations_.push_back(req.get_header_value("Authorization"));
      res.status = 500;
      res.set_content("bye & thanks", "text/plain");
    });
    // Sends the notice on to /logout under another name of this host.
    svr_.Post("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      movedAuthorizations_.push_back(req.get_header_value("Authorization"));
      res.status = 307;
      res.set_header("Location", "http://localhost:" + std::to_string(port_) + "/logout");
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
  // The Authorization header of each notice at /logout, and of each request at /moved.
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  std::vector<std::string> movedAuthorizations() {
    std::lock_guard lock(mutex_);
    return movedAuthorizations_;
  }

 private:
  httplib::Server svr_;
  std::string blob_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> notices_, contentTypes_, authorizations_, movedAuthorizations_;
};

class EveryMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryMethod, CarriesTcpAndUdpThroughTheTunnel) {
  static Origin origin;
  static Origin origin6("::1");
  static UdpEcho echo;
  static LocalProxy proxy(kBin, {}, {"-v"});
  const std::string method = GetParam();
  FarPeer peer(kPeer, method);
  ASSERT_GT(peer.port(), 0) << peer.child().err();
  const int localPort = freePort();

  const std::string started = proxy.post("/start", startBody(method, peer.port(), localPort));
  ASSERT_EQ(httpBody(started), "{\"code\":200,\"message\":\"启动成功，监听地址：127.0.0.1:" +
                                   std::to_string(localPort) + "\",\"status\":\"success\"}\n");
  // The answer comes once the listener is open.
  ASSERT_TRUE(Socket(localPort).ok());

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

  const std::string target = loopbackTarget(echo.port());
  EXPECT_EQ(socksUdp(localPort, target, "ping " + method),
            socksUdpDatagram(target, "ping " + method))
      << method;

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
                         test::ByName());

TEST(StartStop, RepliesOfEveryCase) {
  LocalProxy proxy(kBin, {}, {"-v"});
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
       R"({"server_addr":"127.0.0.1","server_port":9,"local_addr":"127.0.0.1","local_port":)" + p1 +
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
  // The first start's identity stayed in force; bw_limit below 1 became 2. The console writer
  // may still hold the line when the reply arrives.
  EXPECT_TRUE(eventually(
      [&] {
        return contains(proxy.child().err(),
                        "setting kdtoken: {\"uid\":5,\"cid\":3,\"bw_limit\":2}");
      },
      5s));
  EXPECT_FALSE(contains(proxy.child().err(), "\"uid\":9"));
}

TEST(StartStop, StopEndsTheListenerButNotTheConnections) {
  LocalProxy proxy(kBin, {}, {"-v"});
  Tunnel tunnel(proxy, kPeer, "aes-256-gcm");
  ASSERT_TRUE(tunnel.ok()) << tunnel.logs();
  Socket before = tunnel.connect();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(before.send("first"));
  EXPECT_EQ(before.recv(5, 5s), "first");
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
  EXPECT_TRUE(proxy.child().waitErr(
      [](const std::string& e) { return contains(e, "TcpLocal: context done now"); }, 5s));
  ASSERT_TRUE(before.send("still here"));
  EXPECT_EQ(before.recv(10, 5s), "still here");
  EXPECT_FALSE(tunnel.connect().ok());
}

TEST(Kill, ForwardsTheLogoutNoticeAndEnds) {
  Origin sink;
  LocalProxy proxy(kBin, {}, {"-v"});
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

// The usual clients send an address's user and password as Basic authorization, decoded; the
// console never shows them, and no redirect carries them to another host.
TEST(Kill, AddressCredentialsGoAsBasicAuthorizationToTheirHostOnly) {
  // "u@x" and "p:w" ("u@x:p:w" in Base64).
  const std::string basic = "Basic dUB4OnA6dw==";
  for (const std::string path : {"/logout", "/moved"}) {
    Origin sink;
    LocalProxy proxy(kBin, {}, {"-v"});
    const std::string url = "http://u%40x:p%3Aw@127.0.0.1:" + std::to_string(sink.port()) + path;
    proxy.post("/kill", R"({"url":")" + url + R"(","sid":"s1","type":"pc"})");
    EXPECT_EQ(proxy.child().wait(20s), 0) << path;
    if (path == "/logout") {
      EXPECT_EQ(sink.authorizations(), std::vector<std::string>{basic});
      EXPECT_TRUE(contains(proxy.child().err(), "bye & thanks")) << proxy.child().err();
    } else {
      EXPECT_EQ(sink.movedAuthorizations(), std::vector<std::string>{basic});
      EXPECT_TRUE(sink.authorizations().empty()) << "the credentials followed a redirect";
    }
    for (const std::string secret : {"p%3Aw", "p:w", "dUB4OnA6dw"}) {
      EXPECT_FALSE(contains(proxy.child().err(), secret)) << path << proxy.child().err();
      EXPECT_FALSE(contains(proxy.child().out(), secret)) << path << proxy.child().out();
    }
  }
}

// The caller of /kill gets its answer, whatever the path, before the process ends.
TEST(Kill, TheCallerGetsItsAnswerBeforeTheEnd) {
  Origin sink;
  const std::string url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/logout";
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"{}", 200},
      {R"({"url":")" + url + R"(","sid":"s1"})", 200},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < 5; ++run) {
      LocalProxy proxy(kBin);
      ASSERT_TRUE(proxy.ready()) << proxy.child().err();
      const std::string answer = proxy.post("/kill", c.body);
      EXPECT_EQ(httpStatus(answer), c.status) << c.body << " run " << run << ": " << answer;
      EXPECT_EQ(httpBody(answer), "") << c.body;
      EXPECT_EQ(proxy.child().wait(20s), 0) << c.body;
    }
  }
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
  LocalProxy proxy(kBin, {}, {"-v"});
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
    LocalProxy proxy(kBin, {}, {"-v"});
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
