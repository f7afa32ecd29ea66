/*
 * Drives the proxy end to end over loopback: it starts the binary on a free port, posts control
 * requests to it and speaks SOCKS5 through it as a client, over TCP and UDP. Tunnel joins the
 * pieces: it posts a /start that names the far end and a local port, then sends text through that
 * port to the echo servers and returns what comes back. Socket owns its descriptor, and its timed
 * reads and writes poll against one steady deadline per call. The servers accept or receive on
 * threads of their own that look at a stop flag between polls of 50 ms; the destructors join them
 * before closing the descriptor.
 */
#include "support/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "socks/socks.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Never negative, because a negative timeout would make poll() wait without end. A remainder under
// one millisecond counts as no time left.
int msLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to become ready for `events`; false when the time is up.
bool ready(int fd, short events, Clock::time_point end) {
  pollfd p{fd, events, 0};
  const int left = msLeft(end);
  // A hang-up or an error also makes poll() return above zero; the caller's next send or recv then
  // finds out which it was.
  return left > 0 && ::poll(&p, 1, left) > 0;
}

std::string addrBytes(const std::string& target) {
  const auto a = socks::ParseAddr(target);
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

}  // namespace

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The predicate is tried before the clock is read, so it runs at least once even with a zero
// limit. A slow predicate can overrun the limit, as the time is checked only between calls.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

LocalProxy::LocalProxy(const std::string& bin, std::vector<std::string> prefix,
                       std::vector<std::string> extra, Undrained undrained) {
  // A port that was free a moment ago may be taken by a parallel test: then try another.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = freePort();
    std::string path = bin;
    std::vector<std::string> args{"-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    // With the prefix {"prlimit", "--nofile=64"} the command becomes prlimit --nofile=64 bin -p
    // PORT and then the extra arguments: the prefix's first word is the program spawned, and the
    // binary moves into the arguments.
    if (!prefix.empty()) {
      path = prefix.front();
      std::vector<std::string> head(prefix.begin() + 1, prefix.end());
      head.push_back(bin);
      args.insert(args.begin(), head.begin(), head.end());
    }
    // Assigning ends the child of the previous attempt, if there was one. The check below also
    // wants the new child still running 100 ms later, so one that prints its line and then exits
    // leads to another try on another port.
    child_ = std::make_unique<Child>(path, args, undrained);
    // With standard error held, the listen line cannot be seen: the port answering must do.
    ready_ =
        (undrained == Undrained::err
             ? eventually([&] { return !post("/status", "", 1s).empty(); }, 10s)
             : child_->waitErr(
                   [](const std::string& e) { return contains(e, " http listen on: "); }, 10s)) &&
        !child_->wait(100ms).has_value();
  }
  // The listen line comes just before the socket opens; wait until it answers.
  ready_ = ready_ && eventually([&] { return !post("/status", "", 1s).empty(); }, 5s);
}

std::string LocalProxy::post(const std::string& path, const std::string& body,
                             std::chrono::milliseconds limit) {
  return rawHttp(port_, postRequest(path, body), limit);
}

std::string LocalProxy::post(const std::string& path, const std::string& body,
                             const std::string& headers) {
  return rawHttp(port_, postRequest(path, body, headers));
}

// Looks for the exact text, without spaces around the colon. An empty answer, as when the
// connection fails, counts as not running.
bool LocalProxy::running() { return contains(httpBody(post("/status")), "\"running\":true"); }

std::string startBody(const std::string& method, int serverPort, int localPort,
                      const std::string& password) {
  // The values are pasted in without JSON escaping, so the method and the password must not
  // contain quotes or backslashes.
  return "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(serverPort) +
         ",\"method\":\"" + method + "\",\"password\":\"" + password +
         "\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(localPort) +
         ",\"uid\":1001,\"company_id\":7}";
}

FarPeer::FarPeer(const std::string& bin, const std::string& method, const std::string& password)
    : child_(bin, {"--method", method, "--password", password}) {
  // Waiting for the line end keeps the port from being read half written, such as 4312 out of
  // 43127. When no port is found port_ stays 0, which Tunnel::start() takes as no far end.
  child_.waitOut([](const std::string& o) { return contains(o, "\n"); }, 10s);
  std::smatch m;
  const std::string out = child_.out();
  if (std::regex_search(out, m, std::regex("listening (\\d+)"))) port_ = std::stoi(m[1]);
}

Socket::Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in a = loopback(port);
  // After a failed connect the descriptor is closed and set to -1, so ok() answers for both the
  // socket and the connection.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) reset();
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::abort() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close() drop unsent data and send a reset; a
  // peer in waitEnd() sees ECONNRESET.
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  reset();
}

bool Socket::send(const std::string& s) {
  // One call is enough on a blocking socket, which waits until everything is taken; a short count
  // is reported as failure.
  return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

void Socket::endSending() { ::shutdown(fd_, SHUT_WR); }

std::size_t Socket::sendUpTo(std::size_t n, std::chrono::milliseconds limit) {
  const std::string chunk(16384, 'u');
  const auto end = Clock::now() + limit;
  std::size_t sent = 0;
  // With room in the socket, 40000 bytes go out as 16384, 16384 and 7232. The count is what the
  // system accepted, not what the peer has read.
  while (sent < n && ready(fd_, POLLOUT, end)) {
    const ssize_t k =
        ::send(fd_, chunk.data(), std::min(chunk.size(), n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    // poll() promises some room, not room for a whole chunk. MSG_DONTWAIT keeps send() from
    // blocking past the limit, and a refusal leads back to ready(), which watches the time.
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) break;
    sent += static_cast<std::size_t>(k);
  }
  return sent;
}

std::string Socket::recv(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = Clock::now() + limit;
  while (out.size() < n && ready(fd_, POLLIN, end)) {
    char buf[4096];
    // Asks for no more than is still missing, so bytes after the first n stay in the socket for
    // the next read. For n = 5000 the requests are at most 4096 and then, if that came whole, 904.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

Ending Socket::waitEnd(std::chrono::milliseconds limit) {
  Ending e;
  const auto end = Clock::now() + limit;
  while (ready(fd_, POLLIN, end)) {
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative result an error; both count as ended, but only
    // ECONNRESET as a reset. If the time runs out instead, ended stays false and the data read so
    // far is still returned.
    if (got <= 0) {
      e.ended = true;
      e.reset = got < 0 && errno == ECONNRESET;
      break;
    }
    e.data.append(buf, static_cast<std::size_t>(got));
  }
  return e;
}

bool Socket::open() {
  char c;
  // Peeking leaves the byte for the next real read, and MSG_DONTWAIT turns an empty queue into
  // EAGAIN, which means open. A result of 0 is the peer's end of stream.
  const ssize_t got = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  // Bytes waiting (a reply not read yet) say nothing of an end: still open.
  return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::string loopbackTarget(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string socksConnectRequest(const std::string& target) {
  // The lengths are given because the strings hold zero bytes, at which a plain literal would be
  // cut. Greeting and request go out together, without waiting for the answer to the first.
  return std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00", 3) + addrBytes(target);
}

// Two bytes answer the greeting and ten the CONNECT: version, result, reserved, address type, four
// address bytes and two port bytes.
const std::string kSocksConnectReply("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);

Socket socksConnect(int proxyPort, const std::string& target) {
  Socket s(proxyPort);
  // Both answers are compared as one string, so a refusal, a different bound address or five
  // seconds without the full reply all give a socket that is not ok().
  if (s.ok() && s.send(socksConnectRequest(target)) &&
      s.recv(kSocksConnectReply.size(), 5s) == kSocksConnectReply)
    return s;
  return Socket::adopt(-1);
}

std::string socksUdpDatagram(const std::string& target, const std::string& payload) {
  // The three zero bytes are the two reserved ones and fragment number 0, a datagram that stands
  // alone.
  return std::string(3, '\0') + addrBytes(target) + payload;
}

std::string socksUdp(int proxyPort, const std::string& target, const std::string& payload) {
  // Not connected: a datagram that arrives before the relay opens draws an ICMP error, which a
  // connected socket would report on every later call.
  Socket s = Socket::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(proxyPort);
  const std::string datagram = socksUdpDatagram(target, payload);
  // At most 20 sends with a wait of 250 ms after each, about 5 seconds in all. The datagram is
  // sent again each time, so the target may receive it more than once.
  for (int attempt = 0; attempt < 20 && s.ok(); ++attempt) {
    ::sendto(s.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) {
      char buf[65536];
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    }
  }
  return {};
}

std::vector<SocketRow> socketTable(const std::string& table) {
  // A table that cannot be opened gives no rows rather than an error.
  std::ifstream in("/proc/net/" + table);
  std::vector<SocketRow> rows;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // "  0: 0100007F:1F90 0100007F:C350 01 ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos || state.empty()) continue;
    // Ports and state are hexadecimal: 0100007F:1F90 gives the address text "0100007F", left as
    // printed, and port 8080; state 0A gives 10.
    rows.push_back(
        {local.substr(0, lc), static_cast<int>(std::stoul(local.substr(lc + 1), nullptr, 16)),
         remote.substr(0, rc), static_cast<int>(std::stoul(remote.substr(rc + 1), nullptr, 16)),
         static_cast<int>(std::stoul(state, nullptr, 16))});
  }
  return rows;
}

int tcpState(int localPort, int remotePort) {
  // On loopback both ends of a connection have a row, with the ports swapped, so the order of the
  // two arguments picks whose state is returned.
  for (const SocketRow& r : socketTable("tcp"))
    if (r.localPort == localPort && r.remotePort == remotePort) return r.state;
  return 0;
}

int peerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool portFree(int port) {
  bool free = true;
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    Socket s = Socket::adopt(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    // Connections of the proxy's that linger in TIME_WAIT do not hold the port; a listener does.
    const int yes = 1;
    // For TCP only: on Linux, UDP sockets that all set this option can share a port, and a busy
    // one could then look free.
    if (type == SOCK_STREAM) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in a = loopback(port);
    // Once one bind has failed the other is not tried. Each socket closes at the end of its round,
    // which gives the port back.
    free = free && ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  return free;
}

ScriptedServer::ScriptedServer(Script script)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), script_(std::move(script)) {
  sockaddr_in a = loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  // Port 0 let the system choose, and this reads the choice back. The socket already listens
  // before the thread starts, so a client may connect as soon as the constructor returns.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      // The worker's Socket owns the accepted descriptor, so the connection closes when the script
      // returns.
      workers_.emplace_back([this, c] {
        Socket s = Socket::adopt(c);
        script_(s, stop_);
      });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  // The accepting thread goes first: it alone adds workers, so after this join the list can be
  // walked without the lock.
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(fd_);
}

UdpEcho::UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0)
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

EchoServer::EchoServer() {
  server_ = std::make_unique<ScriptedServer>([](Socket& s, const std::atomic<bool>& stop) {
    char buf[16384];
    // The flag is seen between reads, so an idle connection lets its worker end within about 50 ms
    // of the stop.
    while (!stop) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!s.send(std::string(buf, static_cast<std::size_t>(n)))) break;
    }
  });
}

Tunnel::Tunnel(const std::string& bin, const std::string& peerBin, const std::string& method,
               Start when)
    : own_(std::make_unique<LocalProxy>(bin)),
      proxy_(own_.get()),
      method_(method),
      peer_(peerBin, method),
      localPort_(freePort()) {
  // Runs in the body because start() needs the proxy, the far end's port and the local port, which
  // the initialisers have set by now.
  if (when == Start::now) start();
}

Tunnel::Tunnel(LocalProxy& proxy, const std::string& peerBin, const std::string& method, Start when)
    : proxy_(&proxy), method_(method), peer_(peerBin, method), localPort_(freePort()) {
  if (when == Start::now) start();
}

Tunnel::~Tunnel() {
  // A proxy of its own is ended along with its child process. A lent one, which must outlive the
  // tunnel, is told to stop only if a start here succeeded.
  if (!own_ && started_) proxy_->post("/stop");
}

std::string Tunnel::logs() {
  return "proxy:\n" + proxy_->child().err() + "\nfar end:\n" + peer_.child().out() +
         peer_.child().err();
}

// The qualifier is needed: inside the class the plain name finds this member, which hides the free
// function.
std::string Tunnel::startBody() const { return test::startBody(method_, peer_.port(), localPort_); }

std::string Tunnel::start() {
  if (!proxy_->ready() || peer_.port() == 0) return {};
  const std::string answer = proxy_->post("/start", startBody());
  ok_ = httpStatus(answer) == 200;
  // Stays true when a later start fails, so the destructor still stops the run that an earlier one
  // began.
  started_ = started_ || ok_;
  return answer;
}

Socket Tunnel::connect() { return connect(loopbackTarget(echo_.port())); }

Socket Tunnel::connect(const std::string& target) { return socksConnect(localPort_, target); }

std::string Tunnel::echoTcp(const std::string& text) {
  Socket c = connect();
  if (!c.ok() || !c.send(text)) return {};
  return c.recv(text.size(), 10s);
}

std::string Tunnel::echoUdp(const std::string& text) {
  const std::string target = loopbackTarget(echo_.udpPort());
  const std::string reply = socksUdp(localPort_, target, text);
  const std::string head = socksUdpDatagram(target, "");
  // The echo answers from the target's own address, so the expected header is that of a datagram
  // to the target with no payload. Only a matching header is cut off.
  return reply.rfind(head, 0) == 0 ? reply.substr(head.size()) : reply;
}

}  // namespace lp::test
