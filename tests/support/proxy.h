// The pieces of an end-to-end test (POSIX): the real binary on a free control port, our own far
// end, loopback sockets with bounded waits, and a scripted far end that misbehaves on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace lp::test {

bool contains(const std::string& s, const std::string& part);

// Polls pred every few milliseconds until it holds or the limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// localproxy on a free control port, started through `prefix` (a program that execs the rest,
// such as prlimit), with `extra` arguments after the port, and perhaps one output pipe undrained.
class LocalProxy {
 public:
  explicit LocalProxy(const std::string& bin, std::vector<std::string> prefix = {},
                      std::vector<std::string> extra = {}, Undrained undrained = Undrained::none);
  int port() const { return port_; }
  bool ready() const { return ready_; }
  Child& child() { return *child_; }
  std::string post(const std::string& path, const std::string& body = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // With extra header lines ("Name: value\r\n" each).
  std::string post(const std::string& path, const std::string& body, const std::string& headers);
  bool running();  // what /status says

 private:
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// The body of a /start request for a server on 127.0.0.1.
std::string startBody(const std::string& method, int serverPort, int localPort,
                      const std::string& password = "secret pass");

// localproxy_peer, our far end, listening on a port of its own choice.
class FarPeer {
 public:
  FarPeer(const std::string& bin, const std::string& method,
          const std::string& password = "secret pass");
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  Child child_;
  int port_ = 0;
};

// What a read until the end of the connection saw.
struct Ending {
  bool ended = false;  // end of stream or reset within the limit
  bool reset = false;  // the end was a reset, not a clean end of stream
  std::string data;    // what arrived before
};

// A loopback socket, closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int port);  // a TCP connection to 127.0.0.1:port
  static Socket adopt(int fd) { return Socket(fd, Adopt{}); }
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset();
  // Ends the connection with a reset instead of an orderly close.
  void abort();
  bool send(const std::string& s);
  // Ends the sending side only (a half-close); reading goes on.
  void endSending();
  // Sends as much of n bytes as goes out within the limit; returns how many did.
  std::size_t sendUpTo(std::size_t n, std::chrono::milliseconds limit);
  // Reads exactly n bytes unless the peer ends first or the limit passes.
  std::string recv(std::size_t n, std::chrono::milliseconds limit);
  // Reads until the peer ends the connection or the limit passes.
  Ending waitEnd(std::chrono::milliseconds limit);
  // Whether the peer still holds the connection open (no end of stream, no error waiting).
  bool open();

 private:
  struct Adopt {};
  Socket(int fd, Adopt) : fd_(fd) {}
  int fd_;
};

// "127.0.0.1:port", a target on this machine.
std::string loopbackTarget(int port);

// A client's greeting (no authentication) and its CONNECT request to target ("host:port"), and
// the proxy's two answers to them (method chosen; success, bound to 0.0.0.0:0).
std::string socksConnectRequest(const std::string& target);
extern const std::string kSocksConnectReply;

// A SOCKS5 CONNECT to target ("host:port") through the proxy's port; the socket is ready for data
// when ok(). The listener is open once /start has answered: one try.
Socket socksConnect(int proxyPort, const std::string& target);

// One SOCKS5 UDP request datagram to target through the proxy's port; returns the reply, or ""
// when none came within a few tries.
std::string socksUdp(int proxyPort, const std::string& target, const std::string& payload);
// The SOCKS5 UDP datagram the proxy returns: header, replying address, payload.
std::string socksUdpDatagram(const std::string& target, const std::string& payload);

// One row of a system socket table, /proc/net/{tcp,tcp6,udp,udp6}: the addresses as the table
// prints them (hex) with their ports, and the state (see tcp_states.h: 01 established, 0A a TCP
// listener, 07 a bound UDP socket).
struct SocketRow {
  std::string localAddr;
  int localPort = 0;
  std::string remoteAddr;
  int remotePort = 0;
  int state = 0;
};
std::vector<SocketRow> socketTable(const std::string& table);

// The state of the loopback TCP connection from localPort to remotePort as the system lists it
// (1 established, 4 FIN-WAIT-1, ...), or 0 when there is none.
int tcpState(int localPort, int remotePort);
// The port at the other end of a connected socket.
int peerPort(int fd);

// Whether both a TCP listener and a UDP socket can be bound on 127.0.0.1:port.
bool portFree(int port);

// A loopback TCP listener that runs `script` on a thread of its own for every connection it
// accepts. Scripts must end by themselves within a bounded time; they get the stop flag.
class ScriptedServer {
 public:
  using Script = std::function<void(Socket&, const std::atomic<bool>& stop)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A loopback UDP echo server: every datagram goes back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Loopback echo servers: TCP (every connection echoes what it reads) and UDP.
class EchoServer {
 public:
  EchoServer();
  int port() const { return server_->port(); }
  int udpPort() const { return udp_.port(); }

 private:
  std::unique_ptr<ScriptedServer> server_;
  UdpEcho udp_;
};

// A run of the proxy towards our own far end, with the echo servers as targets: the proxy (its
// own, or one it is lent), localproxy_peer for one method, and a SOCKS port of its own. A tunnel
// on a lent proxy stops the run it started when it goes.
class Tunnel {
 public:
  enum class Start { now, later };
  Tunnel(const std::string& bin, const std::string& peerBin, const std::string& method,
         Start when = Start::now);
  Tunnel(LocalProxy& proxy, const std::string& peerBin, const std::string& method,
         Start when = Start::now);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The proxy is ready, the far end listens, and the last start was answered with 200.
  bool ok() const { return ok_; }
  // What the proxy and the far end wrote, for a failure message.
  std::string logs();
  // The /start request towards the far end on localPort(), and posting it (the answer).
  std::string startBody() const;
  std::string start();

  LocalProxy& proxy() { return *proxy_; }
  FarPeer& peer() { return peer_; }
  EchoServer& echo() { return echo_; }
  int localPort() const { return localPort_; }

  // A SOCKS5 CONNECT through the run, to the TCP echo server or to target.
  Socket connect();
  Socket connect(const std::string& target);
  // What comes back of text over a fresh connection to the TCP echo server, and of one datagram
  // to the UDP one ("" when nothing came, the reply as it is when its header is not the echo's).
  std::string echoTcp(const std::string& text);
  std::string echoUdp(const std::string& text);

 private:
  std::unique_ptr<LocalProxy> own_;
  LocalProxy* proxy_;
  std::string method_;
  FarPeer peer_;
  EchoServer echo_;
  int localPort_;
  bool ok_ = false;
  bool started_ = false;
};

}  // namespace lp::test
