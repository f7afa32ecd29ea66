#include "cmds/windows/http/serve.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <httplib.h>
#include <asio/ip/address.hpp>

#include "cmds/windows/http/client_stat.h"
#include "cmds/windows/http/envelope.h"
#include "cmds/windows/http/handlers.h"
#include "g/json.h"
#include "g/log.h"
#include "g/util.h"
#include "net/platform.h"

namespace lp::http {

void EndChannel::Put(int value) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !slot_; });
  slot_ = value;
  cv_.notify_all();
}

int EndChannel::Take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return slot_.has_value(); });
  const int v = *slot_;
  slot_.reset();
  cv_.notify_all();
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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string nowStamp(const char* layout) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = net::localTime(t);
  char buf[40];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

thread_local std::chrono::steady_clock::time_point requestStart;

constexpr const char* kRoutes[] = {"/start", "/stop", "/status", "/info", "/kill"};

bool isRoute(std::string_view path) {
  for (const char* r : kRoutes)
    if (path == r) return true;
  return false;
}

// The body of a request whose route reads one. A POST that announces no length (and is not
// chunked) carries no body: the route answers at once instead of waiting for the read timeout.
std::string readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body;
  if (!req.has_header("Content-Length") &&
      req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos)
    return body;
  reader([&](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  });
  return body;
}

}  // namespace

bool IsLoopbackHost(std::string_view h) {
  if (h.empty()) return false;
  std::string_view host = h;
  if (h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    const auto rest = h.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    return isLoopbackLiteral(host);
  }
  if (const auto colon = h.find(':'); colon != std::string_view::npos) {
    if (h.find(':', colon + 1) != std::string_view::npos) return false;
    if (!allDigits(h.substr(colon + 1))) return false;
    host = h.substr(0, colon);
  }
  return equalFold(host, "localhost") || isLoopbackLiteral(host);
}

bool IsLocalOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && equalFold(origin.substr(0, scheme.size()), scheme))
      return IsLoopbackHost(origin.substr(scheme.size()));
  }
  return false;
}

std::string RequestLogLine(std::string_view timestamp, int status, std::string_view latency,
                           std::string_view client, std::string_view method,
                           std::string_view path) {
  return fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n", timestamp, status, latency,
                     client, log::escapeControls(method), g::JsonString(path));
}

void status(const httplib::Request&, httplib::Response& res) {
  const bool running = stat.running();
  Reply(res, 200,
        {.code = 200,
         .data = fmt::format("{{\"running\":{}}}", running),
         .message = "查询运行状态",
         .status = "success"});
}

void info(const httplib::Request&, httplib::Response& res) {
  const auto ip = g::GetClientIp();
  const auto mac = g::GetMacAddr();
  std::string data = "{\"local_ip\":";
  g::AppendJsonString(data, ip.ec ? std::string() : ip.text);
  data += ",\"mac_addr\":";
  g::AppendJsonString(data, mac.ec ? std::string() : mac.text);
  data += '}';
  Reply(res, 200, {.code = 200, .data = std::move(data)});
}

void Configure(httplib::Server& svr, bool verbose, EndChannel& end) {
  svr.set_payload_max_length(1 << 20);
  // No other process may share the control port: the library's default sets SO_REUSEPORT, and
  // Windows would let another process take the port; a taken port must fail instead.
  svr.set_socket_options([](auto sock) {
#ifndef _WIN32
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
    net::setExclusiveAddress(sock);
  });

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    const bool hostOk = !req.has_header("Host") || IsLoopbackHost(req.get_header_value("Host"));
    const bool originOk =
        !req.has_header("Origin") || IsLocalOrigin(req.get_header_value("Origin"));
    if (hostOk && originOk) return httplib::Server::HandlerResponse::Unhandled;
    Reply(res, 403, {.code = 403, .message = "拒绝访问", .status = "fail"});
    return httplib::Server::HandlerResponse::Handled;
  });

  // Routes that read no body still drain one that was announced, so the connection stays usable.
  auto noBody = [](void (*handler)(const httplib::Request&, httplib::Response&)) {
    return [handler](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
      readBody(req, reader);
      handler(req, res);
    };
  };
  svr.Post("/start",
           [](const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) { start(req, res, readBody(req, reader)); });
  svr.Post("/stop", noBody(&stop));
  svr.Post("/status", noBody(&status));
  svr.Post("/info", noBody(&info));
  svr.Post("/kill", [&end](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    kill(req, res, readBody(req, reader), end);
  });

  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404) return;
    const std::string& path = req.path;
    if (req.method == "POST" && path.size() > 1 && path.back() == '/' &&
        isRoute(std::string_view(path).substr(0, path.size() - 1))) {
      std::string location = path.substr(0, path.size() - 1);
      if (const auto q = req.target.find('?'); q != std::string::npos)
        location += req.target.substr(q);
      res.status = 307;
      res.set_header("Location", location);
      return;
    }
    res.set_content("404 page not found", "text/plain");
  });

  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log::Error("panic recovered: {} {}: {}", req.method, req.path, what);
        res.status = 500;
        res.body.clear();
      });

  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const auto latency = g::DurationText(std::chrono::steady_clock::now() - requestStart);
    const std::string line = RequestLogLine(nowStamp("%Y/%m/%d - %H:%M:%S"), res.status, latency,
                                            req.remote_addr, req.method, req.path);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });

  if (verbose) {
    std::string routes;
    for (const char* r : kRoutes)
      routes += fmt::format("[HTTP-debug] POST   {:<25} --> http.{}\n", r, r + 1);
    std::fwrite(routes.data(), 1, routes.size(), stdout);
    std::fflush(stdout);
  }
}

void Serve(std::int64_t port, bool verbose, EndChannel& end) {
  httplib::Server svr;
  Configure(svr, verbose, end);
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log::Info(" http listen on: {}", address);
  if (port < 0 || port > 65535)
    log::Fatal("启动HTTP服务失败: {}", fmt::format("listen tcp: address {}: invalid port", port));
  net::clearSocketError();
  if (!svr.bind_to_port("127.0.0.1", static_cast<int>(port))) {
    const std::error_code err = net::lastSocketError();
    log::Fatal("启动HTTP服务失败: {}",
               fmt::format("listen tcp {}: bind: {}", address, err ? err.message() : "failed"));
  }
  if (!svr.listen_after_bind()) log::Fatal("启动HTTP服务失败: {}", "server stopped");
}

}  // namespace lp::http
