// road_origin: the far side of every benchmark road, on loopback. One thread, one epoll loop.
//
//   road_origin [--listen 127.0.0.1:0] [--max-seconds S]
//
// Prints "listening PORT" once. Per connection it reads an HTTP/1.x request head, then:
//   GET /bytes/N      answers N bytes of the shared pattern (sendfile from memory), then closes
//   GET /tiny         answers "ok", then closes
//   GET /stats        answers "open=<connections> idle=<connections that sent nothing yet>"
//   PUT|POST /sink    takes Content-Length bytes and drops them unread (recv MSG_TRUNC); with
//                     "X-Check: 1" reads them and compares with the pattern; answers
//                     "received=<n> mismatched=<m>", then closes
//   nothing           the connection is held open until the client goes (idle-connection runs)
// A UDP socket on the same port number echoes every datagram to its sender, unchanged.
// Ends on SIGTERM/SIGINT, or after --max-seconds (default 3600) whatever happens.
#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>

#include <array>
#include <memory>

#include "road_common.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
void onSignal(int) { stopSignal = 1; }

enum class State { Head, Send, Sink };

struct Conn {
  State state = State::Head;
  std::string head;
  std::string out;  // response head (or whole small response) still to send
  std::size_t outOff = 0;
  std::uint64_t bodyLeft = 0;  // pattern bytes still to send, or sink bytes still to take
  std::uint64_t bodyDone = 0;
  bool check = false;
  std::uint64_t bad = 0;
};

std::string reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class Origin {
 public:
  Origin(int listener, int echo, int pattern, std::vector<unsigned char> bytes)
      : listener_(listener),
        echo_(echo),
        pattern_(pattern),
        bytes_(std::move(bytes)),
        buf_(1 << 20) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, EPOLLIN, EPOLL_CTL_ADD);
    watch(echo_, EPOLLIN, EPOLL_CTL_ADD);
  }

  void run(double deadline) {
    std::vector<epoll_event> evs(256);
    while (!stopSignal && road::nowS() < deadline) {
      const int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 500);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        const int fd = evs[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_) {
          acceptSome();
        } else if (fd == echo_) {
          echoSome();
        } else if (static_cast<std::size_t>(fd) < conns_.size() &&
                   conns_[static_cast<std::size_t>(fd)]) {
          if (!serve(fd, evs[static_cast<std::size_t>(i)].events)) drop(fd);
        }
      }
    }
    for (std::size_t fd = 0; fd < conns_.size(); ++fd)
      if (conns_[fd]) close(static_cast<int>(fd));
  }

 private:
  void watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, op, fd, &ev);
  }

  void acceptSome() {
    for (int k = 0; k < 256; ++k) {
      const int c = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      road::noDelay(c);
      if (conns_.size() <= static_cast<std::size_t>(c))
        conns_.resize(static_cast<std::size_t>(c) + 1);
      conns_[static_cast<std::size_t>(c)] = std::make_unique<Conn>();
      ++open_;
      watch(c, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
  }

  // Up to 64 datagrams a batch back to where each came from; a full send buffer drops one, as
  // the network would.
  void echoSome() {
    constexpr unsigned kBatch = 64;
    constexpr std::size_t kMax = 2048;
    static std::vector<unsigned char> data(kBatch * kMax);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    for (int round = 0; round < 16; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {data.data() + i * kMax, kMax};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(echo_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i)
        iov[static_cast<std::size_t>(i)].iov_len = msgs[static_cast<std::size_t>(i)].msg_len;
      sendmmsg(echo_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    }
  }

  void drop(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_[static_cast<std::size_t>(fd)].reset();
    --open_;
  }

  std::size_t idle() const {
    std::size_t n = 0;
    for (const auto& c : conns_) n += c && c->state == State::Head && c->head.empty();
    return n;
  }

  // Returns false when the connection is finished (or failed) and must be dropped.
  bool serve(int fd, std::uint32_t events) {
    Conn& c = *conns_[static_cast<std::size_t>(fd)];
    if (c.state == State::Send) return send(fd, c);
    // A bound on rounds per wake-up keeps one fast sender from starving the others.
    for (int round = 0; round < 64; ++round) {
      if (c.state == State::Head) {
        const ssize_t r = recv(fd, buf_.data(), buf_.size(), 0);
        if (r == 0) return false;
        if (r < 0) return errno == EAGAIN || errno == EINTR;
        c.head.append(reinterpret_cast<const char*>(buf_.data()), static_cast<std::size_t>(r));
        const auto end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.head.size() > 16384) return false;
          continue;
        }
        if (!route(fd, c, end)) return false;
        if (c.state == State::Send) return send(fd, c);
        continue;
      }
      // Sink.
      if (c.bodyLeft == 0) return startReply(fd, c);
      ssize_t r;
      if (c.check) {
        r = recv(fd, buf_.data(), std::min<std::uint64_t>(buf_.size(), c.bodyLeft), 0);
        if (r > 0)
          c.bad += road::mismatches(bytes_, c.bodyDone, buf_.data(), static_cast<std::size_t>(r));
      } else {
        r = recv(fd, nullptr, std::min<std::uint64_t>(4u << 20, c.bodyLeft), MSG_TRUNC);
      }
      if (r == 0) return false;
      if (r < 0) return errno == EAGAIN || errno == EINTR;
      c.bodyDone += static_cast<std::uint64_t>(r);
      c.bodyLeft -= std::min<std::uint64_t>(c.bodyLeft, static_cast<std::uint64_t>(r));
    }
    if (c.state == State::Sink && c.bodyLeft == 0) return startReply(fd, c);
    return !(events & (EPOLLERR | EPOLLHUP));
  }

  bool route(int fd, Conn& c, std::size_t end) {
    const std::string head = c.head.substr(0, end + 2);
    const std::string rest = c.head.substr(end + 4);
    c.head.clear();
    const bool upload = head.starts_with("PUT ") || head.starts_with("POST ");
    if (upload) {
      const long long len = road::headerNumber(head, "Content-Length");
      if (len < 0) return begin(fd, c, reply("411 Length Required", "need Content-Length\n"), 0);
      c.check = road::headerNumber(head, "X-Check") == 1;
      c.state = State::Sink;
      c.bodyLeft = static_cast<std::uint64_t>(len);
      const std::size_t early = std::min<std::size_t>(rest.size(), c.bodyLeft);
      if (c.check)
        c.bad +=
            road::mismatches(bytes_, 0, reinterpret_cast<const unsigned char*>(rest.data()), early);
      c.bodyDone = early;
      c.bodyLeft -= early;
      if (c.bodyLeft == 0) return startReply(fd, c);
      return true;
    }
    if (head.starts_with("GET /bytes/")) {
      const long long n = std::atoll(head.c_str() + 11);
      if (n < 0) return false;
      return begin(fd, c,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(n) + "\r\nConnection: close\r\n\r\n",
                   static_cast<std::uint64_t>(n));
    }
    if (head.starts_with("GET /stats ")) {
      c.state = State::Send;  // not idle itself
      return begin(fd, c,
                   reply("200 OK", "open=" + std::to_string(open_ - 1) +
                                       " idle=" + std::to_string(idle()) + "\n"),
                   0);
    }
    if (head.starts_with("GET /tiny ")) return begin(fd, c, reply("200 OK", "ok\n"), 0);
    return begin(fd, c, reply("404 Not Found", "no such thing\n"), 0);
  }

  bool startReply(int fd, Conn& c) {
    return begin(fd, c,
                 reply("200 OK", "received=" + std::to_string(c.bodyDone) +
                                     " mismatched=" + std::to_string(c.bad) + "\n"),
                 0);
  }

  bool begin(int fd, Conn& c, std::string out, std::uint64_t body) {
    c.state = State::Send;
    c.out = std::move(out);
    c.outOff = 0;
    c.bodyLeft = body;
    c.bodyDone = 0;
    watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
    return send(fd, c);
  }

  // Sends what it can; false once everything went out (the connection then closes) or failed.
  bool send(int fd, Conn& c) {
    while (c.outOff < c.out.size()) {
      const ssize_t n = ::send(fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.outOff += static_cast<std::size_t>(n);
    }
    for (int round = 0; round < 64 && c.bodyLeft > 0; ++round) {
      off_t off = static_cast<off_t>(c.bodyDone % road::kPatternSize);
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(
          {c.bodyLeft, road::kPatternSize - static_cast<std::uint64_t>(off), 4u << 20}));
      const ssize_t n = sendfile(fd, pattern_, &off, len);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      c.bodyDone += static_cast<std::uint64_t>(n);
      c.bodyLeft -= static_cast<std::uint64_t>(n);
    }
    return c.bodyLeft > 0;
  }

  int ep_ = -1;
  int listener_;
  int echo_;
  int pattern_;
  std::vector<unsigned char> bytes_;
  std::vector<unsigned char> buf_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::size_t open_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  double maxSeconds = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--listen") {
      listen = argv[i + 1];
    } else if (k == "--max-seconds") {
      maxSeconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--listen 127.0.0.1:PORT] [--max-seconds S]\n", argv[0]);
      return 2;
    }
  }
  const auto addr = road::parseAddr(listen);
  if (!addr) {
    std::fprintf(stderr, "bad --listen %s\n", listen.c_str());
    return 2;
  }
  road::raiseFileLimit();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);

  // The UDP echo on the same port number.
  const int echo = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int big = 4 << 20;
  setsockopt(echo, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(echo, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (bind(echo, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    std::perror("udp bind");
    return 1;
  }

  auto bytes = road::makePattern();
  const int pattern = road::patternFile(bytes);
  if (pattern < 0) {
    std::perror("memfd");
    return 1;
  }
  std::printf("listening %d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  Origin(fd, echo, pattern, std::move(bytes)).run(road::nowS() + maxSeconds);
  return 0;
}
