// UDP through the real binary as clients use it: a client that asks for UDP ASSOCIATE first, and
// many clients at once, each from a port of its own, as a resolver sends its queries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "net/platform.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string portBytes(int port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// The association's TCP connection: greeting, then UDP ASSOCIATE for 0.0.0.0:0 (the client does
// not yet know its address). Tries again for a while, as the listener opens a moment after /start.
Socket askAssociate(int proxyPort, std::string& reply) {
  const std::string request =
      std::string("\x05\x01\x00", 3) + std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt) std::this_thread::sleep_for(20ms);
    Socket s(proxyPort);
    if (!s.ok() || !s.send(request)) continue;
    reply = s.recv(2 + 10, 5s);
    if (!reply.empty()) return s;
  }
  return Socket::adopt(-1);
}

class UdpAssociate : public ::testing::TestWithParam<const char*> {};

// The reply names the address the client reached and the relay's port; datagrams sent there go
// through; the connection is held meanwhile, and its end is logged.
TEST_P(UdpAssociate, GrantedWithTheRelaysAddressAndHeldWhileItLives) {
  Tunnel road(kBin, kPeer, GetParam());
  ASSERT_TRUE(road.ok()) << road.logs();

  std::string reply;
  Socket control = askAssociate(road.localPort(), reply);
  ASSERT_TRUE(control.ok());
  EXPECT_EQ(reply, std::string("\x05\x00", 2) + std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) +
                       portBytes(road.localPort()));

  const std::string target = loopbackTarget(road.echo().udpPort());
  for (const std::string payload : {"first", "second"}) {
    EXPECT_EQ(socksUdp(road.localPort(), target, payload), socksUdpDatagram(target, payload));
  }
  EXPECT_TRUE(control.open()) << "the association's connection was not held";
  EXPECT_FALSE(contains(road.proxy().child().err(), "UDP Associate End."));

  control.reset();
  EXPECT_TRUE(road.proxy().child().waitErr(
      [](const std::string& e) { return contains(e, "UDP Associate End."); }, 5s))
      << road.proxy().child().err();
  // The relay does not depend on the request: datagrams still go through.
  EXPECT_EQ(socksUdp(road.localPort(), target, "after"), socksUdpDatagram(target, "after"));
}

INSTANTIATE_TEST_SUITE_P(Methods, UdpAssociate, ::testing::Values("aes-128-gcm", "AES-256-CFB"),
                         test::ByName());

// One client socket that keeps its port, so that its datagrams share one association.
class UdpClient {
 public:
  explicit UdpClient(int proxyPort)
      : s_(Socket::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))), proxyPort_(proxyPort) {}
  // Sends one request datagram (again, while nothing comes back) and returns the reply, or "".
  std::string exchange(const std::string& target, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(proxyPort_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string d = socksUdpDatagram(target, payload);
    for (int attempt = 0; attempt < 20; ++attempt) {
      ::sendto(s_.fd(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pollfd p{s_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 250) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(s_.fd(), buf, sizeof buf, 0);
      if (n > 0) return {buf, static_cast<std::size_t>(n)};
    }
    return {};
  }

 private:
  Socket s_;
  int proxyPort_;
};

// The local ports of the sockets connected to 127.0.0.1:port (an association's socket is
// connected to the far end).
std::vector<int> connectedTo(int port) {
  std::vector<int> out;
  for (const SocketRow& r : socketTable("udp"))
    if (r.remotePort == port && r.remoteAddr == "0100007F") out.push_back(r.localPort);
  return out;
}

// An association's socket takes datagrams from the far end alone: a stray datagram from another
// local socket to its port (the attack: 40 bytes of garbage) does not end it.
TEST(UdpAssociation, AStrayDatagramFromElsewhereDoesNotEndIt) {
  Tunnel road(kBin, kPeer, "aes-128-gcm");
  ASSERT_TRUE(road.ok()) << road.logs();
  const std::string target = loopbackTarget(road.echo().udpPort());
  UdpClient client(road.localPort());
  ASSERT_EQ(client.exchange(target, "one"), socksUdpDatagram(target, "one"));
  const std::vector<int> ports = connectedTo(road.peer().port());
  ASSERT_EQ(ports.size(), 1u) << "the association's socket is not connected to the far end";

  Socket stray = Socket::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(ports[0]));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string garbage(40, '\x5a');
  ASSERT_EQ(::sendto(stray.fd(), garbage.data(), garbage.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(garbage.size()));

  EXPECT_EQ(client.exchange(target, "two"), socksUdpDatagram(target, "two"));
  EXPECT_EQ(connectedTo(road.peer().port()), ports) << "the association was made again";
}

// The number of live associations the live view shows.
std::string associationsShown(LocalProxy& p) {
  const std::string body = httpBody(p.post("/traffic"));
  const auto at = body.find("\"udp_associations\":");
  return at == std::string::npos ? "?" : body.substr(at + 19, body.find('}', at) - at - 19);
}

// RFC 1928: an association asked for over TCP ends when that connection closes. Its socket closes
// at once; the client's next datagram, with no request, makes a fresh association as before.
TEST(UdpAssociation, EndsWhenItsRequestsConnectionCloses) {
  Tunnel road(kBin, kPeer, "aes-128-gcm");
  ASSERT_TRUE(road.ok()) << road.logs();
  std::string reply;
  Socket control = askAssociate(road.localPort(), reply);
  ASSERT_TRUE(control.ok());
  const std::string target = loopbackTarget(road.echo().udpPort());
  UdpClient client(road.localPort());
  ASSERT_EQ(client.exchange(target, "one"), socksUdpDatagram(target, "one"));
  EXPECT_EQ(associationsShown(road.proxy()), "1");
  EXPECT_EQ(connectedTo(road.peer().port()).size(), 1u);

  control.reset();
  EXPECT_TRUE(eventually([&] { return connectedTo(road.peer().port()).empty(); }, 5s))
      << "the association's socket is still open";
  EXPECT_EQ(associationsShown(road.proxy()), "0");

  EXPECT_EQ(client.exchange(target, "two"), socksUdpDatagram(target, "two"));
  EXPECT_EQ(associationsShown(road.proxy()), "1");
}

// One datagram from each of 400 new source ports, with 256 descriptors: the association table
// holds at most a quarter of them (the least recently used makes room), so the control port
// still answers and a new SOCKS client is still served.
TEST(UdpFlood, ManySourcesLeaveRoomForTheControlPortAndNewClients) {
  constexpr int kSources = 400;
  LocalProxy p(kBin, {"/usr/bin/prlimit", "--nofile=256:256"});
  Tunnel road(p, kPeer, "aes-128-gcm");
  ASSERT_TRUE(road.ok()) << road.logs();
  // The flood goes to a socket that takes datagrams and never answers, as a flood of new sources
  // does not wait for answers: a late answer to an association that was pushed out could come
  // back on the next association the system gives the freed port to.
  Socket sink = Socket::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sinkAddr{};
  sinkAddr.sin_family = AF_INET;
  sinkAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sinkLen = sizeof sinkAddr;
  ASSERT_EQ(::bind(sink.fd(), reinterpret_cast<const sockaddr*>(&sinkAddr), sizeof sinkAddr), 0);
  ASSERT_EQ(::getsockname(sink.fd(), reinterpret_cast<sockaddr*>(&sinkAddr), &sinkLen), 0);
  const std::string d = socksUdpDatagram(loopbackTarget(ntohs(sinkAddr.sin_port)), "flood");
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<std::uint16_t>(road.localPort()));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Socket> sources;
  for (int i = 0; i < kSources; ++i) {
    sources.push_back(Socket::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    ASSERT_EQ(::sendto(sources.back().fd(), d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr*>(&relay), sizeof relay),
              static_cast<ssize_t>(d.size()));
  }
  // The relay takes datagrams in order: once one more is answered, the flood has been through.
  EXPECT_EQ(road.echoUdp("after"), "after") << road.logs();

  EXPECT_EQ(httpStatus(p.post("/status")), 200);
  EXPECT_EQ(road.echoTcp("a new client"), "a new client");
  EXPECT_EQ(p.child().wait(0ms), std::nullopt);
}

// Two thousand clients, each a socket of its own with one datagram, sent as fast as replies
// free room: every one gets its own reply, whole. At most kWindow are unanswered at a time, so
// no queue along the road can overflow even with the system's smallest receive buffers: a lost
// datagram is the relay's fault.
TEST(ManyClients, EachOfTwoThousandPortsGetsItsOwnReply) {
  constexpr std::size_t kClients = 2000;
  constexpr std::size_t kWindow = 128;
  net::raiseOpenFileLimit();
  Tunnel road(kBin, kPeer, "aes-128-gcm");
  ASSERT_TRUE(road.ok()) << road.logs();
  const std::string target = loopbackTarget(road.echo().udpPort());
  ASSERT_EQ(socksUdp(road.localPort(), target, "ready?"), socksUdpDatagram(target, "ready?"));

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Socket> clients;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<std::uint16_t>(road.localPort()));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < kClients; ++i) {
    Socket s = Socket::adopt(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s.ok()) << "socket " << i;
    ASSERT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&relay), sizeof relay), 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd(), &ev), 0);
    clients.push_back(std::move(s));
  }
  const auto payload = [](std::size_t i) { return "client " + std::to_string(i); };

  std::vector<bool> back(kClients, false);
  std::size_t sent = 0, answered = 0, wrong = 0;
  auto lastProgress = Clock::now();
  while (answered < kClients && Clock::now() - lastProgress < 10s) {
    while (sent < kClients && sent - answered < kWindow) {
      const std::string d = socksUdpDatagram(target, payload(sent));
      ASSERT_EQ(::send(clients[sent].fd(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
      ++sent;
    }
    epoll_event evs[256];
    const int k = ::epoll_wait(ep, evs, 256, 100);
    for (int e = 0; e < k; ++e) {
      const auto i = static_cast<std::size_t>(evs[e].data.u64);
      char buf[2048];
      for (ssize_t n; (n = ::recv(clients[i].fd(), buf, sizeof buf, 0)) > 0;) {
        if (std::string(buf, static_cast<std::size_t>(n)) != socksUdpDatagram(target, payload(i)) ||
            back[i]) {
          ++wrong;
          continue;
        }
        back[i] = true;
        ++answered;
        lastProgress = Clock::now();
      }
    }
  }
  ::close(ep);
  EXPECT_EQ(answered, kClients) << "sent " << sent;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(road.proxy().child().wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace lp::test
