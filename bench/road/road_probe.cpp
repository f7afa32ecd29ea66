// road_probe: the client side of the road benchmarks. Every run is bounded in count and time.
//
//   road_probe bulk --socks H:P|--direct --target H:P --dir down|up --bytes N [--check 1]
//       One connection: through SOCKS5 (CONNECT to the target as an IPv4 address) or straight to
//       the target. down: GET /bytes/N and take the body (dropped unread with MSG_TRUNC, or
//       compared with the pattern under --check); up: PUT N pattern bytes to /sink (sendfile) and
//       wait for the origin's count. Prints one "bulk ..." line.
//   road_probe rate --socks H:P|--direct --target H:P [--n 5000] [--c 50] [--path /tiny]
//       --n short connections, at most --c at a time: greeting, CONNECT, GET, whole answer, close.
//       Prints one "rate ..." line: conn/s and latency percentiles (connect to last byte), and
//       the time until the CONNECT reply.
//   road_probe hold --socks H:P --target H:P [--n 1000] [--c 50] [--hold 120]
//       Opens --n connections through SOCKS5 (CONNECT, then nothing), prints "ready ..." once
//       all are up, holds them until SIGTERM or --hold seconds, closes them, prints "hold ...".
//   road_probe udp --socks H:P|--direct 1 --target H:P [--size 100] [--window 64] [--count 200000]
//       [--seconds 10] [--loss-after 0.5]
//       Datagrams of --size payload bytes to the target's UDP echo, --window in flight at a time,
//       until --count are sent or --seconds pass. Through SOCKS5 it asks for UDP ASSOCIATE on a TCP
//       connection held for the run and sends to the relay address of the reply (RFC 1928 section
//       7 header, ATYP IPv4); a refused request (a failure reply, or the connection closed without
//       one) leaves the SOCKS endpoint's own port, where a relay that serves datagrams without an
//       association listens. A datagram not back after
//       --loss-after seconds is lost. Prints one "udp ..." line: round trips per second, loss,
//       round-trip percentiles.
//   road_probe udpmany --socks H:P|--direct 1 --target H:P [--n 10000] [--size 100] [--pace 0]
//       [--wait 3]
//       One datagram from each of --n new source ports (as a resolver sends its queries) to the
//       target's echo, through the relay address as for udp: --pace per second, or with 0 as fast
//       as one sender goes (every socket is made before the first send). Then takes the replies
//       until all are back or none came for --wait seconds. Prints one "udpmany ..." line: sent,
//       back, loss, and the send rate.
//   road_probe wan --socks H:P|--direct 1 --target H:P [--n 50] [--gap-ms 200] [--burst 1]
//       [--path /tiny]
//       --n new connections one after another, --gap-ms apart (from the end of one to the start of
//       the next): greeting, CONNECT, GET, whole answer, close, as a user's new connections across
//       a wide-area link; with --burst K, each round opens K at once instead (a page's worth), and
//       the line counts n * K connections. Per connection, from the start of connect(): the
//       CONNECT reply (connect itself when direct), the first response byte, the end of the
//       response. Prints one "wan ..." line with their p50 and p90 in ms and every first-byte
//       time.
//   road_probe freeport [--n 2]
//       Prints --n distinct free TCP ports on 127.0.0.1.
// Common: --deadline S (whole run, default 300), --conn-timeout S (one connection, default 10).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "road_common.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }

struct Options {
  std::string mode;
  std::map<std::string, std::string> kv;

  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long long num(const std::string& k, long long def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::atoll(it->second.c_str());
  }
  double real(const std::string& k, double def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::atof(it->second.c_str());
  }
};

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: road_probe bulk|rate|hold|wan|udp|udpmany|freeport [--socks H:P | --direct 1] "
      "[--target H:P] [--dir down|up] [--bytes N] [--check 1] [--n N] [--c C] "
      "[--path P] [--hold S] [--gap-ms MS] [--deadline S] [--conn-timeout S]\n");
  std::exit(2);
}

// Where connections go first, and the SOCKS5 CONNECT request for the target (empty: direct).
struct Road {
  sockaddr_in first{};
  std::string connect;
};

Road road(const Options& o) {
  const auto target = road::parseAddr(o.get("target"));
  if (!target || target->sin_port == 0) usage();
  Road r;
  if (o.get("direct") == "1") {
    r.first = *target;
    return r;
  }
  const auto socks = road::parseAddr(o.get("socks"));
  if (!socks || socks->sin_port == 0) usage();
  r.first = *socks;
  r.connect = std::string("\x05\x01\x00\x01", 4);
  r.connect.append(reinterpret_cast<const char*>(&target->sin_addr), 4);
  r.connect.append(reinterpret_cast<const char*>(&target->sin_port), 2);
  return r;
}

// Length of a complete SOCKS5 reply at the head of `in`: 0 while incomplete, -1 when refused.
int socksReplyLength(std::string_view in) {
  if (in.size() < 5) return 0;
  if (static_cast<unsigned char>(in[0]) != 5 || in[1] != 0) return -1;
  const auto atyp = static_cast<unsigned char>(in[3]);
  const int need = atyp == 1   ? 10
                   : atyp == 4 ? 22
                   : atyp == 3 ? 7 + static_cast<unsigned char>(in[4])
                               : -1;
  if (need < 0) return -1;
  return static_cast<int>(in.size()) >= need ? need : 0;
}

// ---- bulk: one blocking connection ----

struct Blocking {
  int fd = -1;
  double deadline = 0;
  std::string err;

  ~Blocking() {
    if (fd >= 0) close(fd);
  }
  bool fail(const std::string& why) {
    if (err.empty()) err = why;
    return false;
  }
  bool sysFail(const std::string& why) { return fail(why + ":" + std::strerror(errno)); }
  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      if (road::nowS() > deadline) return fail("deadline");
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return sysFail("send");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Appends whatever arrives next; false on end of stream, error or deadline.
  bool recvSome(std::string& in) {
    if (road::nowS() > deadline) return fail("deadline");
    char b[65536];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n == 0) return fail("closed");
    if (n < 0) return sysFail("recv");
    in.append(b, static_cast<std::size_t>(n));
    return true;
  }
  bool open(const Road& r, double connTimeout) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysFail("socket");
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(connTimeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    road::noDelay(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&r.first), sizeof r.first) != 0)
      return sysFail("connect");
    if (r.connect.empty()) return true;
    std::string in;
    if (!sendAll(std::string("\x05\x01\x00", 3))) return false;
    while (in.size() < 2)
      if (!recvSome(in)) return false;
    if (in[0] != 5 || in[1] != 0) return fail("socks greeting refused");
    in.erase(0, 2);
    if (!sendAll(r.connect)) return false;
    int len = 0;
    while ((len = socksReplyLength(in)) == 0)
      if (!recvSome(in)) return false;
    if (len < 0) return fail("socks connect refused");
    return in.size() == static_cast<std::size_t>(len) || fail("data before the request");
  }
  // Reads an HTTP response head; `body` gets what came after it.
  bool head(std::string& head, std::string& body) {
    std::string in;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = in.substr(0, end + 2);
        body = in.substr(end + 4);
        return head.starts_with("HTTP/1.1 200") || fail("status: " + head.substr(0, 40));
      }
      if (in.size() > 16384 || !recvSome(in)) return fail("no response head");
    }
  }
};

int bulk(const Options& o) {
  const Road r = road(o);
  const std::string dir = o.get("dir", "down");
  const long long bytes = o.num("bytes", 1ll << 30);
  const bool check = o.get("check") == "1";
  if ((dir != "down" && dir != "up") || bytes <= 0) usage();
  const auto want = static_cast<std::uint64_t>(bytes);
  auto pattern = road::makePattern();
  const int file = dir == "up" ? road::patternFile(pattern) : -1;

  Blocking b;
  b.deadline = road::nowS() + o.real("deadline", 300);
  const double t0 = road::nowS(), c0 = road::cpuS();
  std::uint64_t moved = 0, bad = 0;
  bool ok = b.open(r, o.real("conn-timeout", 10));
  std::string head, body;
  if (ok && dir == "down") {
    ok = b.sendAll("GET /bytes/" + std::to_string(want) + " HTTP/1.1\r\nHost: origin\r\n\r\n") &&
         b.head(head, body);
    if (ok && road::headerNumber(head, "Content-Length") != bytes) ok = b.fail("length");
    if (ok) {
      moved = std::min<std::uint64_t>(body.size(), want);
      if (check)
        bad += road::mismatches(pattern, 0, reinterpret_cast<const unsigned char*>(body.data()),
                                moved);
    }
    std::vector<unsigned char> buf(check ? 1 << 20 : 0);
    while (ok && moved < want) {
      if (road::nowS() > b.deadline) {
        ok = b.fail("deadline");
        break;
      }
      const std::size_t ask = static_cast<std::size_t>(
          std::min<std::uint64_t>(want - moved, check ? buf.size() : 4u << 20));
      // MSG_TRUNC drops TCP data in the kernel: the probe costs next to nothing per byte.
      const ssize_t n =
          check ? recv(b.fd, buf.data(), ask, 0) : recv(b.fd, nullptr, ask, MSG_TRUNC);
      if (n <= 0) {
        ok = n == 0 ? b.fail("closed early") : b.sysFail("recv");
        break;
      }
      if (check) bad += road::mismatches(pattern, moved, buf.data(), static_cast<std::size_t>(n));
      moved += static_cast<std::uint64_t>(n);
    }
  } else if (ok) {
    ok = b.sendAll("PUT /sink HTTP/1.1\r\nHost: origin\r\nContent-Length: " + std::to_string(want) +
                   (check ? "\r\nX-Check: 1" : "") + "\r\n\r\n");
    while (ok && moved < want) {
      if (road::nowS() > b.deadline) {
        ok = b.fail("deadline");
        break;
      }
      off_t off = static_cast<off_t>(moved % road::kPatternSize);
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(
          {want - moved, road::kPatternSize - static_cast<std::uint64_t>(off), 4u << 20}));
      const ssize_t n = sendfile(b.fd, file, &off, len);
      if (n <= 0) {
        ok = b.sysFail("sendfile");
        break;
      }
      moved += static_cast<std::uint64_t>(n);
    }
    if (ok) ok = b.head(head, body);
    const long long len = ok ? road::headerNumber(head, "Content-Length") : -1;
    while (ok && len >= 0 && body.size() < static_cast<std::size_t>(len)) ok = b.recvSome(body);
    unsigned long long got = 0, mism = 0;
    if (ok && std::sscanf(body.c_str(), "received=%llu mismatched=%llu", &got, &mism) != 2)
      ok = b.fail("answer: " + body);
    if (ok && got != want) ok = b.fail("origin received " + std::to_string(got));
    bad += mism;
  }
  const double secs = road::nowS() - t0, cpu = road::cpuS() - c0;
  ok = ok && bad == 0;
  std::printf(
      "bulk dir=%s bytes=%llu secs=%.3f mb_per_s=%.1f probe_cpu_s=%.3f mismatched=%llu ok=%d "
      "err=%s\n",
      dir.c_str(), static_cast<unsigned long long>(moved), secs,
      static_cast<double>(moved) / secs / 1e6, cpu, static_cast<unsigned long long>(bad),
      ok ? 1 : 0, b.err.empty() ? "-" : b.err.c_str());
  return ok ? 0 : 1;
}

// ---- rate and hold: one epoll loop, one state machine per connection ----

enum class St { Connecting, Greeting, Connect, Response, Held, Done };

struct Conn {
  int fd = -1;
  St st = St::Connecting;
  double t0 = 0;
  std::string out;
  std::size_t outOff = 0;
  std::string in;
  long long bodyWant = -1;  // Content-Length of the answer, once its head is in
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

class Swarm {
 public:
  Swarm(const Options& o, bool hold)
      : road_(road(o)),
        hold_(hold),
        n_(static_cast<int>(o.num("n", hold ? 1000 : 5000))),
        c_(static_cast<int>(o.num("c", 50))),
        deadline_(o.real("deadline", 300)),
        connTimeout_(o.real("conn-timeout", 10)),
        holdFor_(o.real("hold", 120)),
        request_("GET " + o.get("path", "/tiny") + " HTTP/1.1\r\nHost: origin\r\n\r\n") {
    if (n_ <= 0 || n_ > 100000 || c_ <= 0 || (hold_ && road_.connect.empty())) usage();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<std::size_t>(n_));
    lat_.reserve(conns_.size());
    tunnel_.reserve(conns_.size());
  }

  int run() {
    const double start = road::nowS(), cpu0 = road::cpuS();
    double holdUntil = 0, lastScan = start;
    std::vector<epoll_event> evs(512);
    while (!stopSignal && road::nowS() - start < deadline_) {
      while (started_ < n_ && active_ < c_) launch(started_++);
      const int settled = finished_ + held_;
      if (!hold_ && finished_ >= n_) break;
      if (hold_ && holdUntil == 0 && settled >= n_) {
        std::printf("ready established=%d failed=%d elapsed_s=%.3f\n", held_, failed_,
                    road::nowS() - start);
        std::fflush(stdout);
        holdUntil = road::nowS() + holdFor_;
      }
      if (holdUntil > 0 && road::nowS() >= holdUntil) break;
      const int k = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 100);
      if (k < 0 && errno != EINTR) break;
      for (int i = 0; i < k; ++i) {
        const auto& ev = evs[static_cast<std::size_t>(i)];
        step(static_cast<int>(ev.data.u32), ev.events);
      }
      const double t = road::nowS();
      if (t - lastScan > 0.5) {
        lastScan = t;
        for (int idx = 0; idx < started_; ++idx) {
          Conn& c = at(idx);
          if (c.fd >= 0 && c.st != St::Held && t - c.t0 > connTimeout_) fail(idx, timeouts_);
        }
      }
    }
    const double wall = road::nowS() - start, cpu = road::cpuS() - cpu0;
    int unfinished = 0;
    for (auto& c : conns_) {
      if (c.fd < 0) continue;
      if (c.st != St::Held) ++unfinished;
      close(c.fd);
    }
    if (hold_) {
      std::printf("hold established=%d failed=%d dropped=%d unfinished=%d wall_s=%.3f\n", held_,
                  failed_, dropped_, unfinished, wall);
      return held_ == n_ && dropped_ == 0 ? 0 : 1;
    }
    std::printf(
        "rate n=%d c=%d ok=%d failed=%d (connect=%d socks=%d response=%d timeout=%d) "
        "unfinished=%d wall_s=%.3f conn_per_s=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f "
        "max_ms=%.3f tunnel_p50_ms=%.3f tunnel_p99_ms=%.3f probe_cpu_s=%.3f\n",
        n_, c_, ok_, failed_, connectFails_, socksFails_, responseFails_, timeouts_, unfinished,
        wall, ok_ / wall, percentile(lat_, 50) * 1e3, percentile(lat_, 90) * 1e3,
        percentile(lat_, 99) * 1e3, percentile(lat_, 100) * 1e3, percentile(tunnel_, 50) * 1e3,
        percentile(tunnel_, 99) * 1e3, cpu);
    return ok_ == n_ ? 0 : 1;
  }

 private:
  Conn& at(int idx) { return conns_[static_cast<std::size_t>(idx)]; }

  void watch(int idx, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<std::uint32_t>(idx);
    epoll_ctl(ep_, op, at(idx).fd, &ev);
  }

  void release(int idx) {
    Conn& c = at(idx);
    if (c.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      c.fd = -1;
    }
    c.st = St::Done;
    c.in.clear();
    c.in.shrink_to_fit();
    ++finished_;
  }

  void fail(int idx, int& counter) {
    if (at(idx).st == St::Held) {
      --held_;
      ++dropped_;
    } else {
      --active_;
    }
    ++counter;
    ++failed_;
    release(idx);
  }

  void launch(int idx) {
    Conn& c = at(idx);
    ++active_;
    c.t0 = road::nowS();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(idx, connectFails_);
    road::noDelay(c.fd);
    const int r =
        connect(c.fd, reinterpret_cast<const sockaddr*>(&road_.first), sizeof road_.first);
    if (r != 0 && errno != EINPROGRESS) return fail(idx, connectFails_);
    watch(idx, EPOLLOUT, EPOLL_CTL_ADD);
  }

  // Queues bytes to send and moves to the next state; false when the socket failed.
  bool say(int idx, std::string data, St next) {
    Conn& c = at(idx);
    c.out = std::move(data);
    c.outOff = 0;
    c.st = next;
    return flush(idx);
  }

  bool flush(int idx) {
    Conn& c = at(idx);
    while (c.outOff < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) return false;
      c.outOff += static_cast<std::size_t>(n);
    }
    watch(idx, c.outOff < c.out.size() ? EPOLLIN | EPOLLOUT : EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    return true;
  }

  void step(int idx, std::uint32_t events) {
    Conn& c = at(idx);
    if (c.fd < 0 || c.st == St::Done) return;
    if (c.st == St::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & EPOLLERR)) return fail(idx, connectFails_);
      const bool sent = road_.connect.empty()
                            ? say(idx, request_, St::Response)
                            : say(idx, std::string("\x05\x01\x00", 3), St::Greeting);
      if (!sent) fail(idx, road_.connect.empty() ? responseFails_ : socksFails_);
      return;
    }
    if ((events & EPOLLOUT) && c.outOff < c.out.size() && !flush(idx))
      return fail(idx, c.st == St::Response ? responseFails_ : socksFails_);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) return;
    char buf[16384];
    for (int round = 0; round < 16; ++round) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (c.st == St::Held) return fail(idx, responseFails_);  // the far end gave up on it
      if (n <= 0) {
        // End of stream ends an answer that carries no length; anything else is a failure.
        if (n == 0 && c.st == St::Response && c.bodyWant < 0 &&
            c.in.find("\r\n\r\n") != std::string::npos)
          return done(idx);
        return fail(idx, c.st == St::Response ? responseFails_ : socksFails_);
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      if (!advance(idx)) return;
    }
  }

  // Moves through the states with what has arrived; false once the connection is settled.
  bool advance(int idx) {
    Conn& c = at(idx);
    if (c.st == St::Greeting) {
      if (c.in.size() < 2) return true;
      if (c.in[0] != 5 || c.in[1] != 0) return fail(idx, socksFails_), false;
      c.in.erase(0, 2);
      if (!say(idx, road_.connect, St::Connect)) return fail(idx, socksFails_), false;
    }
    if (c.st == St::Connect) {
      const int len = socksReplyLength(c.in);
      if (len == 0) return true;
      if (len < 0) return fail(idx, socksFails_), false;
      c.in.erase(0, static_cast<std::size_t>(len));
      tunnel_.push_back(road::nowS() - c.t0);
      if (hold_) {
        c.st = St::Held;
        --active_;  // held connections do not count against the opening concurrency
        ++held_;
        return false;
      }
      if (!say(idx, request_, St::Response)) return fail(idx, responseFails_), false;
    }
    if (c.st == St::Response) {
      const auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (c.bodyWant < 0)
        c.bodyWant =
            road::headerNumber(std::string_view(c.in).substr(0, end + 2), "Content-Length");
      if (c.bodyWant >= 0 && c.in.size() >= end + 4 + static_cast<std::size_t>(c.bodyWant)) {
        done(idx);
        return false;
      }
    }
    return true;
  }

  void done(int idx) {
    lat_.push_back(road::nowS() - at(idx).t0);
    --active_;
    ++ok_;
    release(idx);
  }

  Road road_;
  bool hold_;
  int n_, c_;
  double deadline_, connTimeout_, holdFor_;
  std::string request_;
  int ep_ = -1;
  std::vector<Conn> conns_;
  std::vector<double> lat_, tunnel_;
  int started_ = 0, active_ = 0, finished_ = 0, ok_ = 0, failed_ = 0, held_ = 0, dropped_ = 0;
  int connectFails_ = 0, socksFails_ = 0, responseFails_ = 0, timeouts_ = 0;
};

// ---- wan: new connections one at a time, timed step by step ----

// One new connection with one request, timed step by step (seconds from connect()).
struct WanTiming {
  bool ok = false;
  double tunnel = 0, first = 0, whole = 0;
  std::string err;
};

WanTiming wanOnce(const Road& r, const std::string& request, double deadline, double connTimeout) {
  WanTiming t;
  Blocking b;
  b.deadline = std::min(deadline, road::nowS() + connTimeout);
  const double t0 = road::nowS();
  bool ok = b.open(r, connTimeout);
  const double tTunnel = road::nowS();
  ok = ok && b.sendAll(request);
  std::string in;
  ok = ok && b.recvSome(in);
  const double tFirst = road::nowS();
  // The whole answer: its head, then Content-Length bytes after it.
  long long want = -1;
  std::size_t end = std::string::npos;
  while (ok) {
    if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos)
      want = road::headerNumber(std::string_view(in).substr(0, end + 2), "Content-Length");
    if (end != std::string::npos && want >= 0 &&
        in.size() >= end + 4 + static_cast<std::size_t>(want))
      break;
    if (!b.recvSome(in)) {
      // End of stream ends an answer that carries no length.
      ok = end != std::string::npos && want < 0 && b.err == "closed";
      break;
    }
  }
  if (!ok) {
    t.err = b.err.empty() ? "unknown" : b.err;
    return t;
  }
  t.ok = true;
  t.tunnel = tTunnel - t0;
  t.first = tFirst - t0;
  t.whole = road::nowS() - t0;
  return t;
}

// Rounds --gap-ms apart; each opens --burst new connections at once (a page's worth when more
// than one), each on a thread of its own.
int wan(const Options& o) {
  const Road r = road(o);
  const int n = static_cast<int>(o.num("n", 50));
  const int burst = static_cast<int>(o.num("burst", 1));
  const double gap = o.real("gap-ms", 200) / 1e3, connTimeout = o.real("conn-timeout", 10);
  if (n <= 0 || n > 10000 || gap < 0 || burst < 1 || burst > 64) usage();
  const std::string request = "GET " + o.get("path", "/tiny") + " HTTP/1.1\r\nHost: origin\r\n\r\n";
  const double deadline = road::nowS() + o.real("deadline", 300);
  std::vector<double> tunnel, first, whole;
  std::string err, firsts;
  int failed = 0;
  for (int i = 0; i < n && !stopSignal && road::nowS() < deadline; ++i) {
    if (i > 0) {
      const timespec ts{static_cast<time_t>(gap), static_cast<long>((gap - std::floor(gap)) * 1e9)};
      nanosleep(&ts, nullptr);
    }
    std::vector<WanTiming> round(static_cast<std::size_t>(burst));
    if (burst == 1) {
      round[0] = wanOnce(r, request, deadline, connTimeout);
    } else {
      std::vector<std::thread> threads;
      for (auto& t : round)
        threads.emplace_back([&, &t = t] { t = wanOnce(r, request, deadline, connTimeout); });
      for (auto& th : threads) th.join();
    }
    for (const WanTiming& t : round) {
      if (!t.ok) {
        ++failed;
        if (err.empty()) err = t.err;
        continue;
      }
      tunnel.push_back(t.tunnel);
      first.push_back(t.first);
      whole.push_back(t.whole);
      char ms[32];
      std::snprintf(ms, sizeof ms, "%s%.1f", firsts.empty() ? "" : ",", t.first * 1e3);
      firsts += ms;
    }
  }
  const int ok = static_cast<int>(first.size());
  std::printf(
      "wan n=%d ok=%d failed=%d tunnel_p50_ms=%.3f tunnel_p90_ms=%.3f first_p50_ms=%.3f "
      "first_p90_ms=%.3f end_p50_ms=%.3f end_p90_ms=%.3f first_ms=%s err=%s\n",
      n * burst, ok, failed, percentile(tunnel, 50) * 1e3, percentile(tunnel, 90) * 1e3,
      percentile(first, 50) * 1e3, percentile(first, 90) * 1e3, percentile(whole, 50) * 1e3,
      percentile(whole, 90) * 1e3, firsts.empty() ? "-" : firsts.c_str(),
      err.empty() ? "-" : err.c_str());
  return ok == n * burst ? 0 : 1;
}

// ---- udp: one socket, a fixed window of datagrams in flight ----

// Asks for UDP ASSOCIATE; sets the relay's address, or the SOCKS endpoint's own when the request
// is refused. `how` says which: granted, refused (a failure reply) or unanswered (closed).
bool associate(Blocking& b, const sockaddr_in& socks, sockaddr_in& relay, std::string& how) {
  if (!b.sendAll(std::string("\x05\x01\x00", 3))) return false;
  std::string in;
  while (in.size() < 2)
    if (!b.recvSome(in)) return false;
  if (in[0] != 5 || in[1] != 0) return b.fail("socks greeting refused");
  in.erase(0, 2);
  if (!b.sendAll(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return false;
  relay = socks;
  while (in.size() < 2) {
    if (!b.recvSome(in)) {
      // Closed without a reply: refused all the same.
      if (!in.empty() || b.err != "closed") return false;
      b.err.clear();
      how = "unanswered";
      return true;
    }
  }
  if (in[1] != 0) {
    how = "refused";
    return true;
  }
  int len = 0;
  while ((len = socksReplyLength(in)) == 0)
    if (!b.recvSome(in)) return false;
  if (len < 0 || in[3] != 1) return b.fail("associate reply");
  how = "granted";
  std::memcpy(&relay.sin_addr, in.data() + 4, 4);
  std::memcpy(&relay.sin_port, in.data() + 8, 2);
  if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr = socks.sin_addr;
  return true;
}

int udp(const Options& o) {
  const auto target = road::parseAddr(o.get("target"));
  if (!target || target->sin_port == 0) usage();
  const bool direct = o.get("direct") == "1";
  const auto size = static_cast<std::size_t>(o.num("size", 100));
  const auto window = o.num("window", 64);
  const auto count = o.num("count", 200000);
  const double seconds = o.real("seconds", 10), lossAfter = o.real("loss-after", 0.5);
  if (size < 16 || size > 1472 || window < 1 || window > 4096 || count < 1 || count > 10000000)
    usage();

  Blocking ctl;  // the association's TCP connection, held for the run
  ctl.deadline = road::nowS() + 10;
  sockaddr_in relay = *target;
  std::string how = "none";
  if (!direct) {
    const auto socks = road::parseAddr(o.get("socks"));
    if (!socks || socks->sin_port == 0) usage();
    ctl.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    road::noDelay(ctl.fd);
    if (connect(ctl.fd, reinterpret_cast<const sockaddr*>(&*socks), sizeof *socks) != 0 ||
        !associate(ctl, *socks, relay, how)) {
      std::printf("udp ok=0 err=%s\n", ctl.err.empty() ? "connect" : ctl.err.c_str());
      return 1;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
    std::printf("udp ok=0 err=udp-connect:%s\n", std::strerror(errno));
    return 1;
  }
  // Through SOCKS every datagram carries RSV RSV FRAG ATYP=1 ADDR PORT before the payload; the
  // payload starts with the sequence number.
  std::vector<unsigned char> out(10 + size, 0xa5), in(65536);
  const std::size_t head = direct ? 0 : 10;
  if (!direct) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    std::memcpy(&out[4], &target->sin_addr, 4);
    std::memcpy(&out[8], &target->sin_port, 2);
  }
  const auto n = static_cast<std::size_t>(count);
  std::vector<double> sentAt(n, 0);
  std::vector<unsigned char> state(n, 0);  // 0 in flight or not sent, 1 back, 2 lost
  std::vector<double> rtt;
  rtt.reserve(n);
  std::uint64_t sent = 0, back = 0, lost = 0, late = 0, sendFails = 0, oldest = 0;
  const double t0 = road::nowS(), c0 = road::cpuS(), stopAt = t0 + seconds;
  double lastBack = t0;
  for (;;) {
    const double now = road::nowS();
    const bool sending = sent < n && now < stopAt;
    // The oldest datagram not yet settled: back, or lost once it is overdue.
    while (oldest < sent && (state[oldest] != 0 || now - sentAt[oldest] > lossAfter)) {
      if (state[oldest] == 0) {
        state[oldest] = 2;
        ++lost;
      }
      ++oldest;
    }
    const std::uint64_t inFlight = sent - back - lost;
    if (!sending && oldest >= sent) break;
    if (now > stopAt + lossAfter + 1) break;
    if (sending && inFlight < static_cast<std::uint64_t>(window)) {
      std::memcpy(&out[head], &sent, 8);
      sentAt[sent] = now;
      const ssize_t w = send(fd, out.data(), head + size, 0);
      if (w < 0 && errno == EAGAIN) {
        // The socket's buffer is full: wait for it below.
      } else {
        if (w < 0) ++sendFails;  // counted as sent: it will show as lost
        ++sent;
        continue;
      }
    }
    const ssize_t r = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
    if (r < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) break;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 5);
      continue;
    }
    if (static_cast<std::size_t>(r) < head + 8) continue;
    std::uint64_t seq = 0;
    std::memcpy(&seq, &in[head], 8);
    if (seq >= sent) continue;
    lastBack = road::nowS();
    if (state[seq] == 0) {
      state[seq] = 1;
      ++back;
      rtt.push_back(lastBack - sentAt[seq]);
    } else if (state[seq] == 2) {
      ++late;
    }
  }
  // The rate counts the time until the last answer, not the wait for overdue datagrams.
  const double secs = std::max(lastBack - t0, 1e-9), cpu = road::cpuS() - c0;
  std::printf(
      "udp size=%zu window=%lld associate=%s sent=%llu back=%llu lost=%llu late=%llu "
      "send_fails=%llu secs=%.3f dgrams_per_s=%.1f loss_pct=%.3f rtt_p50_ms=%.3f rtt_p99_ms=%.3f "
      "probe_cpu_s=%.3f ok=%d\n",
      size, static_cast<long long>(window), how.c_str(), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(back), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(late), static_cast<unsigned long long>(sendFails), secs,
      static_cast<double>(back) / secs,
      sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0,
      percentile(rtt, 50) * 1e3, percentile(rtt, 99) * 1e3, cpu, back > 0 ? 1 : 0);
  close(fd);
  return back > 0 ? 0 : 1;
}

// ---- udpmany: one datagram from each of many new source ports ----

int udpmany(const Options& o) {
  const auto target = road::parseAddr(o.get("target"));
  if (!target || target->sin_port == 0) usage();
  const bool direct = o.get("direct") == "1";
  const auto n = static_cast<std::size_t>(o.num("n", 10000));
  const auto size = static_cast<std::size_t>(o.num("size", 100));
  const double pace = o.real("pace", 0), wait = o.real("wait", 3);
  if (n < 1 || n > 100000 || size < 16 || size > 1472 || pace < 0) usage();

  Blocking ctl;  // the association's TCP connection, held for the run
  ctl.deadline = road::nowS() + 10;
  sockaddr_in relay = *target;
  std::string how = "none";
  if (!direct) {
    const auto socks = road::parseAddr(o.get("socks"));
    if (!socks || socks->sin_port == 0) usage();
    ctl.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(ctl.fd, reinterpret_cast<const sockaddr*>(&*socks), sizeof *socks) != 0 ||
        !associate(ctl, *socks, relay, how)) {
      std::printf("udpmany ok=0 err=%s\n", ctl.err.empty() ? "connect" : ctl.err.c_str());
      return 1;
    }
  }
  // Every socket is made and connected first (each connect picks a new source port), so that the
  // sends follow each other as fast as one sender goes.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  fds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Bound to 127.0.0.1 rather than all addresses, so their ports stay free for sockets bound to
    // another loopback address: the machine's ephemeral ports are fewer than the road's sockets.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
      std::printf("udpmany ok=0 err=socket-%zu:%s\n", i, std::strerror(errno));
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::vector<unsigned char> out(10 + size, 0x5a), in(65536);
  const std::size_t head = direct ? 0 : 10;
  if (!direct) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    std::memcpy(&out[4], &target->sin_addr, 4);
    std::memcpy(&out[8], &target->sin_port, 2);
  }
  std::vector<unsigned char> back(n, 0);
  std::uint64_t sent = 0, sendFails = 0, got = 0;
  const double t0 = road::nowS();
  for (std::size_t i = 0; i < n; ++i) {
    if (pace > 0) {
      const double due = t0 + static_cast<double>(i) / pace;
      for (double now = road::nowS(); now < due; now = road::nowS()) {
        const timespec ts{0, static_cast<long>(std::min(due - now, 0.001) * 1e9)};
        nanosleep(&ts, nullptr);
      }
    }
    const std::uint64_t seq = i;
    std::memcpy(&out[head], &seq, 8);
    if (send(fds[i], out.data(), head + size, 0) == static_cast<ssize_t>(head + size)) {
      ++sent;
    } else {
      ++sendFails;
    }
  }
  const double sendSecs = std::max(road::nowS() - t0, 1e-9);
  double lastBack = road::nowS();
  std::vector<epoll_event> evs(1024);
  while (got < sent && road::nowS() - lastBack < wait && !stopSignal) {
    const int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
    for (int e = 0; e < k; ++e) {
      const std::uint32_t i = evs[static_cast<std::size_t>(e)].data.u32;
      for (;;) {
        const ssize_t r = recv(fds[i], in.data(), in.size(), 0);
        if (r < 0) break;
        std::uint64_t seq = 0;
        if (static_cast<std::size_t>(r) >= head + 8) std::memcpy(&seq, &in[head], 8);
        if (seq == i && !back[i]) {
          back[i] = 1;
          ++got;
          lastBack = road::nowS();
        }
      }
    }
  }
  for (const int fd : fds) close(fd);
  close(ep);
  std::printf(
      "udpmany n=%zu size=%zu associate=%s sent=%llu send_fails=%llu back=%llu loss_pct=%.3f "
      "send_s=%.3f send_per_s=%.0f ok=%d\n",
      n, size, how.c_str(), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(sendFails), static_cast<unsigned long long>(got),
      100.0 * static_cast<double>(n - got) / static_cast<double>(n), sendSecs,
      static_cast<double>(sent) / sendSecs, got > 0 ? 1 : 0);
  return got > 0 ? 0 : 1;
}

int freeports(const Options& o) {
  const long long n = o.num("n", 2);
  if (n < 1 || n > 16) usage();
  std::vector<int> fds;
  for (long long i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 1;
    std::printf("%s%d", i ? " " : "", ntohs(a.sin_port));
    fds.push_back(fd);
  }
  std::printf("\n");
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string k = argv[i];
    if (!k.starts_with("--") || i + 1 >= argc) usage();
    o.kv[k.substr(2)] = argv[i + 1];
  }
  road::raiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (o.mode == "bulk") return bulk(o);
  if (o.mode == "rate") return Swarm(o, false).run();
  if (o.mode == "hold") return Swarm(o, true).run();
  if (o.mode == "wan") return wan(o);
  if (o.mode == "udp") return udp(o);
  if (o.mode == "udpmany") return udpmany(o);
  if (o.mode == "freeport") return freeports(o);
  usage();
}
