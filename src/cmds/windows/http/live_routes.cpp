/*
 * Answers the live view's requests: traffic totals, open connections, closing a connection and
 * probing a URL, along with the page's assets and headers. A route that takes a body checks it
 * first and refuses a bad one with 400 before any other thread is involved. The registry calls and
 * the probe start run on the proxy's io thread, and the coroutine resumes on its own executor to
 * write the result as JSON. An empty optional from that wait means the deadline passed, and it
 * becomes a 503 answer.
 */
#include "cmds/windows/http/live_routes.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmds/windows/http/elsewhere.h"
#include "cmds/windows/http/page_assets.h"
#include "g/json.h"
#include "ss/probe.h"
#include "ss/proxy.h"

namespace lp::http {
namespace {

using namespace std::chrono_literals;

// How long a route waits for the io thread to take its question. It answers within
// microseconds unless something is badly wrong; then the caller hears so instead of hanging.
constexpr auto kIoBound = 2s;

Answer ok(std::string data, std::string message) {
  return {
      200,
      {.code = 200, .data = std::move(data), .message = std::move(message), .status = "success"}};
}

// As in the rest of the API: HTTP 400 for a request that is wrong in itself, HTTP 200 with the
// envelope's code telling the outcome for everything the state of the proxy decides.
Answer fail(int httpStatus, int code, std::string message) {
  return {httpStatus, {.code = code, .message = std::move(message), .status = "fail"}};
}

Answer badRequest(std::string detail) { return fail(400, 400, "请求参数不正确: " + detail); }

Answer ioSilent() {
  return fail(503, 503,
              fmt::format("代理无响应: the io thread did not answer within {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(kIoBound).count()));
}

// Runs f on the io thread; nothing when it has not run within the bound.
template <class T>
asio::awaitable<std::optional<T>> onIo(std::function<T()> f) {
  // The deadline is fixed when this is called, not when the result is awaited, so await it at once
  // or the wait gets shorter.
  return runElsewhere<T>(ss::IoExecutor(), std::move(f),
                         std::chrono::steady_clock::now() + kIoBound);
}

// Doubled braces are fmt's escape for literal ones: up 5 and down 7 give {"up":5,"down":7}.
void appendBytes(std::string& out, const live::Bytes& b) {
  fmt::format_to(std::back_inserter(out), "{{\"up\":{},\"down\":{}}}", b.up, b.down);
}

// Appends bare members with no braces and no comma at either end; the caller opens and closes the
// object and separates what comes before.
void appendTotals(std::string& out, const live::Totals& t) {
  out += "\"tcp\":";
  appendBytes(out, t.tcp);
  out += ",\"udp\":";
  appendBytes(out, t.udp);
  out += ",\"total\":";
  appendBytes(out, t.all());
}

// Rounds to the nearest whole number, so 0.4 gives 0 and 1.5 gives 2. Negative values and NaN fail
// the test and give 0, which keeps them out of the unsigned cast.
std::uint64_t perSecond(double v) {
  return v > 0 ? static_cast<std::uint64_t>(std::llround(v)) : 0;
}

// Sets error exactly when it returns nothing; on success error is left as it was.
std::optional<nlohmann::json> parseObject(std::string_view body, std::string& error) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    error = "the body is empty: a JSON object is needed";
    return std::nullopt;
  }
  // With exceptions off, malformed text comes back as a discarded value. Text after the object
  // also counts as malformed, unlike in DecodeJson, which ignores it.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  return j;
}

}  // namespace

std::string TrafficJson(const live::TrafficView& v) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{{\"running\":{},\"now_ms\":{},\"process\":{{",
                 v.run.has_value(), v.nowMs);
  fmt::format_to(std::back_inserter(out), "\"started_ms\":{},", v.processStartedMs);
  appendTotals(out, v.process);
  out += "},\"run\":";
  // The run key is written either way, with null when there is no run.
  if (v.run) {
    fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"socks\":", v.run->id);
    g::AppendJsonString(out, v.run->socks);
    out += ",\"server\":";
    g::AppendJsonString(out, v.run->server);
    out += ",\"method\":";
    g::AppendJsonString(out, v.run->method);
    fmt::format_to(std::back_inserter(out), ",\"started_ms\":{},", v.run->startedMs);
    appendTotals(out, v.run->bytes);
    out += '}';
  } else {
    out += "null";
  }
  fmt::format_to(std::back_inserter(out),
                 ",\"rate\":{{\"up\":{},\"down\":{},\"up_avg_10s\":{},\"down_avg_10s\":{}}}",
                 perSecond(v.rate.up), perSecond(v.rate.down), perSecond(v.average.up),
                 perSecond(v.average.down));
  // Two parallel arrays of equal length: entry i of both comes from the same history sample. An
  // empty history gives two empty arrays.
  out += ",\"history\":{\"up\":[";
  for (std::size_t i = 0; i < v.history.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}{}", i ? "," : "", perSecond(v.history[i].up));
  out += "],\"down\":[";
  for (std::size_t i = 0; i < v.history.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}{}", i ? "," : "", perSecond(v.history[i].down));
  fmt::format_to(std::back_inserter(out), "]}},\"tcp_connections\":{},\"udp_associations\":{}}}",
                 v.tcpConnections, v.udpAssociations);
  return out;
}

// An empty list still gives a connections array, with nothing in it.
std::string ConnectionsJson(std::int64_t nowMs, const std::vector<live::ConnView>& list) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{{\"now_ms\":{},\"connections\":[", nowMs);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    fmt::format_to(std::back_inserter(out), "{}{{\"id\":{},\"client\":", i ? "," : "", c.id);
    g::AppendJsonString(out, c.client);
    out += ",\"target\":";
    g::AppendJsonString(out, c.target);
    fmt::format_to(std::back_inserter(out), ",\"run\":{},\"started_ms\":{},\"up\":{},\"down\":{}}}",
                   c.run, c.startedMs, c.bytes.up, c.bytes.down);
  }
  out += "]}";
  return out;
}

asio::awaitable<Answer> liveTraffic() {
  const auto view = co_await onIo<live::TrafficView>([] { return live::registry().traffic(); });
  if (!view) co_return ioSilent();
  co_return ok(TrafficJson(*view), "流量统计");
}

asio::awaitable<Answer> liveConnections() {
  const auto list =
      co_await onIo<std::vector<live::ConnView>>([] { return live::registry().connections(); });
  if (!list) co_return ioSilent();
  // The time is read here, after the list has come back, whereas the traffic view brings its own.
  co_return ok(ConnectionsJson(live::nowMs(), *list), "连接列表");
}

asio::awaitable<Answer> liveCloseConnection(std::string body) {
  std::string error;
  const auto j = parseObject(body, error);
  if (!j) co_return badRequest(error);
  const auto id = j->find("id");
  // The parser stores whole numbers without a minus sign as unsigned, so -1, 1.0 and "5" are all
  // refused, as is a number too large for 64 bits, which it stores as floating point.
  if (id == j->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
    co_return badRequest("id must be a connection id, a whole number from 1 up");
  const auto n = id->get<std::uint64_t>();
  // The id is captured by value because the closure can run after this wait has ended. A 503
  // therefore does not prove that the connection stayed open.
  const auto closed = co_await onIo<bool>([n] { return live::registry().close(n); });
  if (!closed) co_return ioSilent();
  // Two layers: an empty optional was handled above, and false inside it means the id matched
  // nothing.
  if (!*closed)
    co_return fail(200, 404, fmt::format("没有这个连接: no open connection has the id {}", n));
  co_return Answer{200,
                   {.code = 200, .message = fmt::format("已关闭连接 {}", n), .status = "success"}};
}

asio::awaitable<Answer> liveProbe(std::string body) {
  std::string error;
  const auto j = parseObject(body, error);
  if (!j) co_return badRequest(error);
  // This iterator points into j, which lives in the coroutine's frame, so it is still valid after
  // the wait, when the reply repeats the url.
  const auto url = j->find("url");
  if (url == j->end() || !url->is_string()) co_return badRequest("url must be a text");
  auto parsed = ss::ParseProbeUrl(url->get<std::string>());
  if (!parsed.error.empty()) co_return badRequest(parsed.error);
  int timeoutMs = kProbeTimeoutDefaultMs;
  // A missing key keeps the default, but an explicit null is present and is refused as not a whole
  // number.
  if (const auto t = j->find("timeout_ms"); t != j->end()) {
    if (!t->is_number_integer() || t->get<std::int64_t>() < kProbeTimeoutMinMs ||
        t->get<std::int64_t>() > kProbeTimeoutMaxMs)
      co_return badRequest(fmt::format("timeout_ms must be a whole number from {} to {}",
                                       kProbeTimeoutMinMs, kProbeTimeoutMaxMs));
    // Narrowed only after the 64-bit range test; otherwise 4294967297 would turn into 1.
    timeoutMs = static_cast<int>(t->get<std::int64_t>());
  }

  const auto timeout = std::chrono::milliseconds(timeoutMs);
  // A probe reports through a callback once it has finished, so it needs awaitReply rather than
  // onIo, which takes a function's return value. Target and timeout are held by value, as the
  // closure is copied to the io thread.
  const std::function<void(std::function<void(ss::ProbeReply)>)> probe =
      [target = std::move(parsed.url), timeout](std::function<void(ss::ProbeReply)> reply) {
        ss::StartProbe(ss::IoExecutor(), target, timeout, std::move(reply));
      };
  // Waits the probe's own timeout plus the io bound, 7 s for 5000 ms, so that a probe that runs
  // out of time can still report timedOut (504) before this wait gives up with 503.
  const auto reply = co_await awaitReply<ss::ProbeReply>(
      ss::IoExecutor(), probe, std::chrono::steady_clock::now() + timeout + kIoBound);
  if (!reply) co_return ioSilent();
  const ss::ProbeReply& r = *reply;
  // Every outcome here is sent with HTTP 200 and told apart by the envelope's code; only ok leaves
  // the switch and goes on to build data.
  switch (r.outcome) {
    case ss::ProbeOutcome::notRunning:
      co_return Answer{200, {.code = 201, .message = "VPN未启动", .status = "not start yet"}};
    case ss::ProbeOutcome::busy:
      co_return fail(200, 429, "探测过多: " + r.error);
    case ss::ProbeOutcome::timedOut:
      co_return fail(200, 504, "探测超时: " + r.error);
    case ss::ProbeOutcome::failed:
      co_return fail(200, 502, "探测失败: " + r.error);
    case ss::ProbeOutcome::ok:
      break;
  }
  std::string data = "{\"url\":";
  g::AppendJsonString(data, url->get<std::string>());
  data += ",\"server\":";
  g::AppendJsonString(data, r.server);
  // Times keep three decimals: 12.3456 is written as 12.346.
  fmt::format_to(std::back_inserter(data), ",\"connect_ms\":{:.3f},\"first_byte_ms\":{:.3f}",
                 r.connectMs, r.firstByteMs);
  data += ",\"status_line\":";
  g::AppendJsonString(data, r.statusLine);
  data += '}';
  co_return ok(std::move(data), "探测完成");
}

const std::vector<PageAsset>& PageAssets() {
  static const std::vector<PageAsset> assets = {
      {"/", "text/html; charset=utf-8", page::kIndexHtml},
      {"/app.js", "text/javascript; charset=utf-8", page::kAppJs},
      {"/app.css", "text/css; charset=utf-8", page::kAppCss},
  };
  return assets;
}

// The policy starts from nothing and opens scripts, styles, images and connections to the page's
// own origin, so inline scripts and styles are blocked, and a new kind of resource, such as a
// font, needs its own directive. base-uri, form-action and frame-ancestors do not fall back to
// default-src and must be spelled out.
const std::vector<std::pair<std::string_view, std::string_view>>& PageHeaders() {
  static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

}  // namespace lp::http
