/*
 * Times a connection to the current run's server and the first byte of an HTTP answer fetched
 * through it. ParseProbeUrl turns text into the URL that StartProbe takes; StartProbe claims one
 * of the probe slots and starts a timer and a coroutine that share one Job. The coroutine
 * resolves, connects, wraps the socket in the run's cipher, sends the target and the request, and
 * reads one line. Either side answers through finish(), which acts once and closes what is open,
 * so after a wait the coroutine checks the finished flag before it goes on.
 */
#include "ss/probe.h"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "g/log.h"
#include "live/registry.h"
#include "net/asio.h"
#include "net/resolve.h"
#include "net/socket_conn.h"
#include "socks/socks.h"
#include "ss/tag.h"

namespace lp::ss {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Folds only s, and only ASCII letters, so prefix must be given in lower case: "HTTP/1.1 200"
// matches "http/".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Probes of every run at once, counted on the io thread.
int probesRunning = 0;

// One probe's shared state: the coroutine that does the work and the timer that bounds it both
// hold it; whichever ends first answers, and the other finds it finished.
struct Job {
  explicit Job(asio::any_io_executor ex) : timer(ex), socket(ex) {}

  // The flag is set before anything is closed, so whatever the closing wakes finds the job
  // answered. Before the connection is made there is only the socket to close; afterwards conn
  // holds it.
  void finish(ProbeReply r) {
    if (finished) return;
    finished = true;
    timer.cancel();
    std::error_code ignored;
    socket.close(ignored);
    if (conn) conn->cut();
    r.server = server;
    // Moved out of the job so that the callback's captures go when this call ends, not when the
    // last holder of the job does.
    auto d = std::move(done);
    d(std::move(r));
  }
  void fail(std::string error) {
    finish({.outcome = ProbeOutcome::failed, .error = std::move(error)});
  }

  asio::steady_timer timer;
  tcp::socket socket;                     // while connecting
  std::unique_ptr<net::StreamConn> conn;  // once connected
  std::string server;
  std::string stage = "connecting to the server";
  bool finished = false;
  std::function<void(ProbeReply)> done;
};

net::awaitable<void> runProbe(std::shared_ptr<Job> job, ProbeUrl url,
                              std::shared_ptr<const core::Cipher> cipher) {
  // finish() has no hold on the lookup: a timeout during it is answered at once, but the coroutine
  // notices only when the lookup returns.
  auto resolved = co_await net::ResolveTcp(job->server, false);
  if (job->finished) co_return;
  if (resolved.ec) {
    job->fail(fmt::format("the server address {} does not resolve: {}", job->server,
                          resolved.ec.message()));
    co_return;
  }
  double connectMs = 0;
  // Stands when the lookup gave no endpoints, so that the failure below still has a reason to
  // report.
  std::error_code last = asio::error::host_not_found;
  for (const auto& ep : resolved.endpoints) {
    std::error_code ignored;
    // A socket left over from a failed connect is closed first; async_connect then opens it afresh
    // for the protocol of ep, which may differ between IPv4 and IPv6.
    job->socket.close(ignored);
    const auto t0 = Clock::now();
    auto [ec] = co_await job->socket.async_connect(ep, net::useTuple);
    // A timeout closes the socket, which ends the wait with an error. Without this check the loop
    // would take that for a failed address and go on to connect to the next one.
    if (job->finished) co_return;
    last = ec;
    if (!ec) {
      // Counts the successful attempt alone: if one address fails after 200 ms and the next
      // connects in 30, the result is 30.
      connectMs = msSince(t0);
      break;
    }
  }
  if (last) {
    job->fail(fmt::format("cannot connect to the server {}: {}", job->server, last.message()));
    co_return;
  }
  net::tuneTcpSocket(job->socket);
  job->conn = cipher->StreamConn(std::make_unique<net::TcpConn>(std::move(job->socket)));

  // ParseProbeUrl cuts an unbracketed host at its first colon, so a colon left in the host means
  // an IPv6 literal, which needs its brackets back before the port: "::1" and 80 give "[::1]:80".
  const bool v6 = url.host.find(':') != std::string::npos;
  auto target = socks::ParseAddr(v6 ? fmt::format("[{}]:{}", url.host, url.port)
                                    : fmt::format("{}:{}", url.host, url.port));
  if (target.empty()) {
    job->fail("the URL's host cannot be sent as a target address");
    co_return;
  }
  target = TargetAppendUid(std::move(target));
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", url.path, url.authority);

  job->stage = "waiting for the answer";
  // Taken before the target goes out, so firstByteMs covers both writes as well as the wait for
  // the answer.
  const auto sent = Clock::now();
  if (auto w = co_await job->conn->writeAll(target.bytes()); w.ec) {
    if (!job->finished) job->fail(fmt::format("sending the target failed: {}", w.ec.message()));
    co_return;
  }
  if (job->finished) co_return;
  if (auto w = co_await job->conn->writeAll(std::as_bytes(std::span(request))); w.ec) {
    if (!job->finished) job->fail(fmt::format("sending the request failed: {}", w.ec.message()));
    co_return;
  }

  std::array<std::byte, kMaxStatusLine> buf;
  std::size_t got = 0;
  double firstByteMs = 0;
  for (;;) {
    const auto r = co_await job->conn->readSome(std::span(buf).subspan(got));
    if (job->finished) co_return;
    if (got == 0 && r.n > 0) firstByteMs = msSince(sent);
    // The bytes are counted and searched before r.ec is looked at, so a status line that arrives
    // together with the end of the stream still counts.
    got += r.n;
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), got);
    const auto eol = text.find('\n');
    // A full buffer ends the search too: the line is then its first kMaxStatusLine bytes, and
    // readSome is never handed an empty span.
    if (eol != std::string_view::npos || got == buf.size()) {
      std::string line(text.substr(0, eol));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Any status will do: "HTTP/1.1 404 Not Found" is an ok outcome, since it shows that the
      // tunnel carried an answer.
      if (!startsWithFold(line, "http/")) {
        job->fail("the answer is not HTTP (its first line does not start with HTTP/)");
        co_return;
      }
      job->finish({.outcome = ProbeOutcome::ok,
                   .connectMs = connectMs,
                   .firstByteMs = firstByteMs,
                   .statusLine = std::move(line)});
      co_return;
    }
    if (r.ec) {
      job->fail(got == 0
                    ? fmt::format("the tunnel closed before any answer came ({})", r.ec.message())
                    : "the answer ended before its status line did");
      co_return;
    }
  }
}

}  // namespace

ParsedUrl ParseProbeUrl(std::string_view text) {
  ParsedUrl out;
  auto bad = [&](std::string why) {
    out.error = std::move(why);
    return out;
  };
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and be
  // refused as control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return bad("the URL holds a blank or a control character");
  constexpr std::string_view kScheme = "http://";
  if (!startsWithFold(text, kScheme)) return bad("only http://host[:port]/path URLs can be probed");
  std::string_view rest = text.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return bad("the URL must not carry a user name or password");
  if (authority.empty()) return bad("the URL has no host");

  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("the URL's IPv6 host has no closing ]");
    // For "[::1]:8080" the bracket closes at index 4, which gives the host "::1" and leaves
    // ":8080" for the port.
    host = authority.substr(1, close - 1);
    std::error_code ec;
    // Parsed only as a check; the host keeps the text as it was written.
    const auto a = asio::ip::make_address_v6(std::string(host), ec);
    (void)a;
    if (ec) return bad("the URL's host in [] is not an IPv6 address");
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("the URL's host is followed by something not a port");
      port = after.substr(1);
      if (port.empty()) return bad("the URL's port is empty");
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets does not get through: "fe80::1" leaves ":1" as its port,
    // which is not a number, and "::1" leaves an empty host.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return bad("the URL's port is empty");
  }
  if (host.empty()) return bad("the URL has no host");
  // A SOCKS domain address carries its length in one byte.
  if (host.size() > 255) return bad("the URL's host is longer than 255 bytes");
  if (!port.empty()) {
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return bad("the URL's port is not a number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value stays at or below 655359 and cannot overflow however
      // long the port is; leading zeros are accepted.
      if (value > 65535) return bad("the URL's port is out of range (1-65535)");
    }
    if (value == 0) return bad("the URL's port is out of range (1-65535)");
    out.url.port = static_cast<std::uint16_t>(value);
  }
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.url.host = std::string(host);
  out.url.authority = std::string(authority);
  // A query straight after the host gets its slash here: "?q=1#top" has lost "#top" above and
  // becomes "/?q=1", and an empty tail becomes "/".
  out.url.path = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

void StartProbe(asio::any_io_executor ex, ProbeUrl url, std::chrono::milliseconds timeout,
                std::function<void(ProbeReply)> done) {
  const live::RunInfo* run = live::registry().current();
  if (!run) {
    done({.outcome = ProbeOutcome::notRunning});
    return;
  }
  if (probesRunning >= kMaxProbes) {
    done({.outcome = ProbeOutcome::busy,
          .error = fmt::format("{} probes are running already (at most {} at once)", probesRunning,
                               kMaxProbes)});
    return;
  }
  ++probesRunning;
  auto job = std::make_shared<Job>(ex);
  // The server and cipher are taken from the run now; the probe keeps to them even if the run ends
  // meanwhile.
  job->server = run->server;
  job->done = std::move(done);
  job->timer.expires_after(timeout);
  job->timer.async_wait([job, timeout](std::error_code ec) {
    // An error means finish() cancelled the timer. An expiry already queued by then comes without
    // one, and the finished flag stops it.
    if (ec) return;
    job->finish({.outcome = ProbeOutcome::timedOut,
                 .error = fmt::format("no answer within {} ms ({})", timeout.count(), job->stage)});
  });
  asio::co_spawn(ex, runProbe(job, std::move(url), run->cipher), [job](std::exception_ptr e) {
    // Reached whether the coroutine returned or threw, so each slot taken above is given back
    // once.
    --probesRunning;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& what) {
      log::Error("probe failed: {}", what.what());
    } catch (...) {
      log::Error("probe failed");
    }
    // Gives the caller its answer after an exception; does nothing if the timeout has already
    // answered.
    job->fail("the probe failed");
  });
}

}  // namespace lp::ss
