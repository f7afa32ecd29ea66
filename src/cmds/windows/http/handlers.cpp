#include "cmds/windows/http/handlers.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <asio/ip/address.hpp>

#include "cmds/windows/http/client_stat.h"
#include "cmds/windows/http/decode.h"
#include "cmds/windows/http/elsewhere.h"
#include "cmds/windows/http/envelope.h"
#include "cmds/windows/http/requests.h"
#include "cmds/windows/http/serve.h"
#include "core/cipher.h"
#include "g/json.h"
#include "g/log.h"
#include "g/util.h"
#include "http/parser.h"
#include "net/resolve.h"
#include "ss/proxy.h"

namespace lp::http {
namespace {

using Clock = std::chrono::steady_clock;

// Writes the timing line when the handler ends, after every lock it took is released.
class Timed {
 public:
  explicit Timed(const char* name) : name_(name) {}
  ~Timed() { g::TimeTrack(start_, name_); }

 private:
  Clock::time_point start_ = Clock::now();
  const char* name_;
};

Envelope fail(std::string message) {
  return {.code = 400, .message = std::move(message), .status = "fail"};
}

void alreadyStarted(Response& res) {
  Reply(res, 200, {.code = 201, .message = "VPN已启动，请忽重复启动", .status = "already started"});
}

// The listeners of a start could not open (or their address not be found): nothing started.
void cannotOpen(Response& res, std::error_code ec) {
  Reply(res, 500,
        {.code = 500, .message = fmt::format("本地代理启动失败: {}", ec), .status = "fail"});
}

// The host a start listens on. An empty one means the loopback address only: every interface
// would put an unauthenticated SOCKS endpoint on the network. An address given is taken as asked.
std::string listenHost(const std::string& host) { return host.empty() ? "127.0.0.1" : host; }

// Why the server a start names can never be reached, or nothing. The host is an IPv4 literal, an
// IPv6 literal (with or without brackets) or a host name; the port is one a server can listen on.
// Only the form is tested: whether the name resolves shows on the first connection.
std::optional<std::string> serverRefusal(const StartReq& r) {
  std::string_view host = r.ServerAddr;
  std::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    asio::ip::make_address_v6(inner, ec);
  } else if (!net::IsHostName(host)) {
    asio::ip::make_address(r.ServerAddr, ec);
  }
  if (host.empty() || ec) return "server_addr must be an IP address or a host name";
  if (r.ServerPort < 1 || r.ServerPort > 65535) return "server_port must be between 1 and 65535";
  return std::nullopt;
}

// Host-and-port text; an IPv6 literal gets its brackets ("::1" and 1080 give "[::1]:1080").
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos && host.front() != '[')
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::array<Field, 10> startFields(StartReq& r) {
  return {{
      {"server_addr", "ServerAddr", &r.ServerAddr},
      {"server_port", "ServerPort", &r.ServerPort},
      {"method", "Method", &r.Method},
      {"password", "Password", &r.Password},
      {"local_addr", "LocalAddr", &r.LocalAddr},
      {"local_port", "LocalPort", &r.LocalPort, true},
      {"uid", "Uid", &r.Uid},
      {"company_id", "Cid", &r.Cid},
      {"bw_limit", "BwLimit", &r.BwLimit},
      {"spare_conns", "SpareConns", &r.SpareConns},
  }};
}

std::array<Field, 5> killFields(KillReq& r) {
  return {{
      {"url", "Url", &r.Url},
      {"intranet_ip", "Ip", &r.Ip},
      {"sid", "Sid", &r.Sid},
      {"type", "Type", &r.Type},
      {"unique_identification", "Uniq", &r.Uniq},
  }};
}

asio::awaitable<void> start(const Request& req, Response& res) {
  Timed timed("HTTP VpnStart");
  log::Debug("VpnStart now ...");

  StartReq r;
  if (auto err = DecodeJson(req.body, "StartReq", startFields(r))) {
    Reply(res, 400, fail("请求参数不正确: " + *err));
    co_return;
  }

  // The cipher is set up before the running test, so a bad method is reported even while a
  // proxy runs.
  auto picked = core::PickCipher(r.Method, {}, r.Password);
  if (picked.ec) {
    Reply(res, 400, fail("请求设定的加密方式和密码错误" + picked.ec.message()));
    co_return;
  }

  // Every test that needs no turn comes before the lookup of the listen address: the running test
  // (made again with the turn), uid, company, spare connections, server.
  if (stat.running()) {
    alreadyStarted(res);
    co_return;
  }
  if (r.Uid == 0) {
    Reply(res, 400, fail("uid参数错误"));
    co_return;
  }
  if (r.Cid <= 0) {
    Reply(res, 400, fail("company参数错误"));
    co_return;
  }
  if (r.BwLimit < 1) r.BwLimit = 2;
  ss::UpstreamOptions upstream;
  if (r.SpareConns != StartReq::kUnset) {
    if (r.SpareConns < 0 || r.SpareConns > static_cast<std::int32_t>(ss::kMaxSpareConns)) {
      Reply(res, 400, fail("spare_conns参数错误"));
      co_return;
    }
    upstream.spare = static_cast<std::size_t>(r.SpareConns);
  }
  // A server that can never be reached would fail every connection of a start that answered
  // success. Like uid and company it is a parameter of the run, so a running proxy answers
  // "already started" to it first.
  if (auto why = serverRefusal(r)) {
    Reply(res, 400, fail("请求参数不正确: " + *why));
    co_return;
  }

  const std::string server = joinHostPort(r.ServerAddr, r.ServerPort);
  const std::string local = joinHostPort(listenHost(r.LocalAddr), r.LocalPort);
  log::Debug("VpnStart: local addr: {}, remote addr: {}", local, server);

  // A host name waits for the system's resolver, so it is looked up on the pool, before the turn:
  // /status, /stop and /kill are answered meanwhile. Two starts that wait here together take
  // turns below, and the one that comes second finds the other's run.
  const std::function<net::ListenAddress()> lookup = [local] { return net::ResolveListen(local); };
  const auto listen =
      co_await runElsewhere<net::ListenAddress>(BlockingPool(), lookup, Clock::time_point::max());
  if (listen->ec) {
    log::Error("failed to listen on {}: {}", local, listen->ec);
    cannotOpen(res, listen->ec);
    co_return;
  }

  const clientStat::Turn turn = co_await stat.turn();
  if (stat.running()) {
    alreadyStarted(res);
    co_return;
  }
  ss::TagState tag;
  tag.ClientUid = r.Uid;
  tag.KdTokenSt = {r.Uid, r.Cid, r.BwLimit};
  tag.KdToken = tag.KdTokenSt.Json();
  const std::string kdToken = tag.KdToken;

  // The listeners open before the answer, so the answer tells whether the proxy serves; the
  // tagging state changes only with a run that started. The io thread opens them; this thread
  // serves other requests meanwhile, and the turn keeps other starts and stops waiting.
  const std::function<void(std::function<void(ss::StartResult)>)> open =
      [endpoint = listen->endpoint, local, server, cipher = picked.cipher, tag = std::move(tag),
       method = r.Method, upstream](std::function<void(ss::StartResult)> done) {
        ss::BeginRun(endpoint, local, server, cipher, tag, method, upstream, std::move(done));
      };
  const auto run =
      co_await awaitReply<ss::StartResult>(ss::IoExecutor(), open, Clock::time_point::max());
  if (run->ec) {
    cannotOpen(res, run->ec);
    co_return;
  }
  log::Info("setting kdtoken: {}", kdToken);
  log::Info("setting client uid = {}", r.Uid);
  Reply(res, 200,
        {.code = 200,
         .message = fmt::format("启动成功，监听地址：{}:{}", r.LocalAddr, r.LocalPort),
         .status = "success"});
  log::Debug("VpnStart done");
  stat.begin({.localAddr = r.LocalAddr,
              .localPort = r.LocalPort,
              .remoteAddr = r.ServerAddr,
              .remotePort = r.ServerPort,
              .gracefulCancel = run->cancel});
}

asio::awaitable<void> stop(const Request&, Response& res) {
  Timed timed("HTTP VpnStop");
  log::Debug("VpnStop now...");
  // A start that is opening its listeners finishes first, and this stop ends its run.
  const clientStat::Turn turn = co_await stat.turn();
  if (!stat.stop()) {
    log::Warn("Vpn not start yet");
    Reply(res, 200, {.code = 201, .message = "VPN未启动", .status = "not start yet"});
    co_return;
  }
  Reply(res, 200, {.code = 200, .message = "停止成功", .status = "success"});
  log::Debug("VpnStop done");
}

namespace {

struct LogoutNotice {
  std::string Ip;
  std::string Sid;
  std::string Type;
  std::string Uniq;

  std::string Json(std::string_view sid) const {
    std::string out = "{\"intranet_ip\":";
    g::AppendJsonString(out, Ip);
    out += ",\"sid\":";
    g::AppendJsonString(out, sid);
    out += ",\"type\":";
    g::AppendJsonString(out, Type);
    out += ",\"unique_identification\":";
    g::AppendJsonString(out, Uniq);
    out += '}';
    return out;
  }
};

struct PostResult {
  std::string body;
  std::string error;  // empty when the post was answered
};

// How long the logout notice may take, all in all, before it counts as failed.
constexpr auto kLogoutWait = std::chrono::seconds(10);

PostResult postJson(const std::string& url, const std::string& body) {
  const auto schemeEnd = url.find("://");
  const std::string scheme =
      schemeEnd == std::string::npos ? std::string() : url.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https")
    return {
        {},
        fmt::format("Post \"{}\": unsupported protocol scheme \"{}\"", log::maskUrl(url), scheme)};
  const auto pathStart = url.find_first_of("/?#", schemeEnd + 3);
  std::string authority = url.substr(schemeEnd + 3, pathStart - (schemeEnd + 3));
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (const auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path.front() == '?') path = std::string("/").append(path);

  // A user and password in the address are sent as Basic authorization, as the usual clients
  // do; the client library is given the address without them.
  std::optional<std::pair<std::string, std::string>> credentials;
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string_view userinfo = std::string_view(authority).substr(0, at);
    const auto colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto password = PercentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : userinfo.substr(colon + 1));
    if (!user || !password)
      return {{},
              fmt::format("Post \"{}\": invalid escape in the URL's user or password",
                          log::maskUrl(url))};
    credentials.emplace(std::move(*user), std::move(*password));
    authority.erase(0, at + 1);
  }
  if (authority.empty())
    return {{}, fmt::format("Post \"{}\": no Host in request URL", log::maskUrl(url))};

  httplib::Client client(scheme + "://" + authority);
  if (!client.is_valid()) return {{}, fmt::format("Post \"{}\": invalid URL", log::maskUrl(url))};
  // The client library would carry the credentials along a redirect to any other host, so an
  // address with credentials gets no redirect followed: they go to the host they name, only.
  if (credentials) client.set_basic_auth(credentials->first, credentials->second);
  client.set_follow_location(!credentials);
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(kLogoutWait);
  client.set_read_timeout(kLogoutWait);
  client.set_write_timeout(kLogoutWait);
  auto answer = client.Post(path, body, "application/json;charset=utf-8");
  if (!answer)
    return {{},
            fmt::format("Post \"{}\": {}", log::maskUrl(url), httplib::to_string(answer.error()))};
  return {answer->body, {}};
}

}  // namespace

asio::awaitable<void> kill(const Request& req, Response& res, EndChannel& end) {
  // The caller gets its answer before the process ends: the end channel waits (a moment at
  // most) until the server has written it.
  auto sent = std::make_shared<std::promise<void>>();
  const std::shared_future<void> answered = sent->get_future().share();
  res.onSent = [sent] { sent->set_value(); };

  KillReq k;
  if (auto err = DecodeJson(req.body, "killReq", killFields(k))) {
    res.status = 400;
    log::Error("请求参数不正确: {}", *err);
    end.Put(1, answered);
    co_return;
  }
  const std::string url = std::move(k.Url);
  const LogoutNotice notice{std::move(k.Ip), std::move(k.Sid), std::move(k.Type),
                            std::move(k.Uniq)};
  if (notice.Sid.empty()) {
    end.Put(1, answered);
    co_return;
  }

  // The sid is a session credential: the console shows it masked, the notice carries it whole.
  log::Info("请求参数: {}", notice.Json("***"));

  // The post blocks: it runs on the pool, and the wait for it stays bounded whatever the peer does.
  const std::function<PostResult()> post = [url, payload = notice.Json(notice.Sid)] {
    return postJson(url, payload);
  };
  const auto result = co_await runElsewhere<PostResult>(
      BlockingPool(), post, Clock::now() + kLogoutWait + std::chrono::seconds(1));
  if (!result) {
    log::Error("{}", fmt::format("Post \"{}\": no answer within {}s", log::maskUrl(url),
                                 kLogoutWait.count() + 1));
  } else if (!result->error.empty()) {
    log::Error("{}", result->error);
  } else {
    log::Info("{}", result->body);
  }
  end.Put(1, answered);
}

}  // namespace lp::http
