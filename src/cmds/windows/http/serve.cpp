#include "cmds/windows/http/serve.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "cmds/windows/http/client_stat.h"
#include "cmds/windows/http/elsewhere.h"
#include "cmds/windows/http/envelope.h"
#include "cmds/windows/http/handlers.h"
#include "cmds/windows/http/live_routes.h"
#include "cmds/windows/http/server.h"
#include "g/json.h"
#include "g/log.h"
#include "g/util.h"
#include "net/platform.h"

namespace lp::http {

void EndChannel::Put(int value, std::shared_future<void> answered) {
  std::unique_lock lock(mutex_);
  // The future of a dropped value goes with it, so the stored future still belongs to the stored
  // value.
  if (slot_) return;
  slot_ = value;
  answered_ = std::move(answered);
  cv_.notify_all();
}

int EndChannel::Take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return slot_.has_value(); });
  const int v = *slot_;
  slot_.reset();
  const std::shared_future<void> answered = std::move(answered_);
  answered_ = {};
  cv_.notify_all();
  // The lock is released before the wait for the answer: Put runs on the thread that writes that
  // answer, and a Put blocked on the mutex would hold it up until kAnswerWait ran out.
  lock.unlock();
  // Waiting on an empty shared_future is undefined, hence the valid() test.
  if (answered.valid()) answered.wait_for(kAnswerWait);
  return v;
}

namespace {

bool isLoopbackLiteral(std::string_view host) {
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The layout must expand to at most 39 characters plus the terminator; the request log's layout
// gives 21.
std::string nowStamp(const char* layout) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = net::localTime(t);
  char buf[40];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// The reply of a live route, once its answer is there.
asio::awaitable<void> reply(Response& res, asio::awaitable<Answer> answer) {
  // An asio awaitable starts only when awaited, so the route's work begins here and not where the
  // lambda created it.
  const Answer a = co_await std::move(answer);
  Reply(res, a.httpStatus, a.envelope);
}

asio::awaitable<void> page(Response& res, const PageAsset& asset) {
  for (const auto& [name, value] : PageHeaders())
    res.setHeader(std::string(name), std::string(value));
  res.setContent(std::string(asset.body), asset.contentType);
  co_return;
}

}  // namespace

bool IsLoopbackHost(std::string_view h) {
  if (h.empty()) return false;
  std::string_view host = h;
  // For "[::1]:8080" the host becomes "::1" and the rest ":8080"; after the bracket only nothing
  // or a colon with digits is accepted.
  if (h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    const auto rest = h.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    return isLoopbackLiteral(host);
  }
  if (const auto colon = h.find(':'); colon != std::string_view::npos) {
    // A second colon means an IPv6 address without brackets, such as "::1", where a port could not
    // be told from the address.
    if (h.find(':', colon + 1) != std::string_view::npos) return false;
    if (!allDigits(h.substr(colon + 1))) return false;
    host = h.substr(0, colon);
  }
  return equalFold(host, "localhost") || isLoopbackLiteral(host);
}

bool IsOwnOrigin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || !equalFold(origin.substr(0, kScheme.size()), kScheme))
    return false;
  origin.remove_prefix(kScheme.size());
  const std::string portText = fmt::format(":{}", port);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (origin.size() < host.size() || !equalFold(origin.substr(0, host.size()), host)) continue;
    const std::string_view rest = origin.substr(host.size());
    // A browser leaves out the scheme's default port.
    if (rest == portText || (port == 80 && rest.empty())) return true;
  }
  return false;
}

std::string RequestLogLine(std::string_view timestamp, int status, std::string_view latency,
                           std::string_view client, std::string_view method,
                           std::string_view path) {
  return fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n", timestamp, status, latency,
                     client, log::escapeControls(method), g::ConsoleJsonString(path));
}

asio::awaitable<void> status(const Request&, Response& res) {
  const bool running = stat.running();
  Reply(res, 200,
        {.code = 200,
         .data = fmt::format("{{\"running\":{}}}", running),
         .message = "查询运行状态",
         .status = "success"});
  co_return;
}

// A failed lookup gives an empty string in its field, and the reply is still 200.
asio::awaitable<void> info(const Request&, Response& res) {
  const auto ip = g::GetClientIp();
  const auto mac = g::GetMacAddr();
  std::string data = "{\"local_ip\":";
  g::AppendJsonString(data, ip.ec ? std::string() : ip.text);
  data += ",\"mac_addr\":";
  g::AppendJsonString(data, mac.ec ? std::string() : mac.text);
  data += '}';
  Reply(res, 200, {.code = 200, .data = std::move(data)});
  co_return;
}

void Configure(Server& svr, bool verbose, EndChannel& end) {
  svr.setGuard([&svr](const Request& req, Response& res) {
    // Every Host and Origin line counts: one local value must not vouch for a foreign one.
    for (const auto& [name, value] : req.headers) {
      // The port is asked for on each request because Configure runs before listen, when it is not
      // yet known.
      if ((equalFold(name, "Host") && !IsLoopbackHost(value)) ||
          (equalFold(name, "Origin") && !IsOwnOrigin(value, svr.port()))) {
        Reply(res, 403, {.code = 403, .message = "拒绝访问", .status = "fail"});
        return false;
      }
    }
    return true;
  });

  svr.Post("/start", &start);
  svr.Post("/stop", &stop, false);
  svr.Post("/status", &status, false);
  svr.Post("/info", &info, false);
  // The channel is held by reference, so it must outlive the server.
  svr.Post("/kill", [&end](const Request& req, Response& res) { return kill(req, res, end); });

  // The live view's routes and page (live_routes.h).
  svr.Post(
      "/traffic", [](const Request&, Response& res) { return reply(res, liveTraffic()); }, false);
  svr.Post(
      "/connections", [](const Request&, Response& res) { return reply(res, liveConnections()); },
      false);
  svr.Post("/connections/close", [](const Request& req, Response& res) {
    return reply(res, liveCloseConnection(req.body));
  });
  svr.Post("/probe",
           [](const Request& req, Response& res) { return reply(res, liveProbe(req.body)); });
  for (const PageAsset& asset : PageAssets()) {
    // The capture refers to the element in the PageAssets() list, not to the loop variable, so
    // that list must stay alive and unchanged while the server runs.
    svr.Get(std::string(asset.path),
            [&asset](const Request&, Response& res) { return page(res, asset); });
  }

  svr.setLogger(
      [](const Request& req, const Response& res, std::chrono::steady_clock::duration latency) {
        log::Out(RequestLogLine(nowStamp("%Y/%m/%d - %H:%M:%S"), res.status,
                                g::DurationText(latency), req.remote, req.method, req.path));
      });

  if (verbose) {
    // The list is made from the routes as registered, so it cannot miss one.
    std::string routes;
    for (const auto& [method, path] : svr.routes()) {
      // "/connections/close" is listed as http.connections.close, and each GET route as http.page.
      std::string name = method == "GET" ? "page" : path.substr(1);
      std::replace(name.begin(), name.end(), '/', '.');
      routes += fmt::format("[HTTP-debug] {:<6} {:<25} --> http.{}\n", method, path, name);
    }
    log::Out(std::move(routes));
  }
}

void Serve(std::int64_t port, bool verbose, EndChannel& end) {
  // The pool's threads start now, so the process has the same threads however many requests come.
  BlockingPool();
  Server svr;
  Configure(svr, verbose, end);
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log::Info(" http listen on: {}", address);
  // The range is checked before the cast to 16 bits below, which would turn 65536 into 0, a
  // request for any free port.
  if (port < 0 || port > 65535)
    log::Fatal("启动HTTP服务失败: {}", fmt::format("listen tcp: address {}: invalid port", port));
  if (const auto ec = svr.listen("127.0.0.1", static_cast<std::uint16_t>(port)))
    log::Fatal("启动HTTP服务失败: {}",
               fmt::format("listen tcp {}: bind: {}", address, ec.message()));
  svr.run();
  log::Fatal("启动HTTP服务失败: {}", "server stopped");
}

}  // namespace lp::http
