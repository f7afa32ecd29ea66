// Where a start listens, through the real binary: an empty local_addr is the loopback address only
// (an open SOCKS endpoint on every interface would serve the whole network), an address given is
// honoured as asked, IPv6 ones included; the TCP listener and the UDP socket always share it.
// Which servers a start accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/programs.h"
#include "support/names.h"
#include "support/proxy.h"

namespace lp::test {
namespace {

using namespace std::chrono_literals;

// The local addresses (as the system's table prints them) of the sockets bound to port in one of
// /proc/net/{tcp,tcp6,udp,udp6}: TCP listeners (state 0A) or bound UDP sockets (state 07).
std::vector<std::string> boundAt(const std::string& table, int port) {
  const int wanted = table.rfind("tcp", 0) == 0 ? 0x0A : 0x07;
  std::vector<std::string> found;
  for (const SocketRow& r : socketTable(table))
    if (r.state == wanted && r.localPort == port) found.push_back(r.localAddr);
  return found;
}

// Whether a SOCKS greeting to the loopback address of the family is answered on port.
bool greets(bool v6, int port) {
  Socket s = Socket::adopt(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage st{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&st);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&st), len) != 0) return false;
  return s.send(std::string("\x05\x01\x00", 3)) && s.recv(2, 5s) == std::string("\x05\x00", 2);
}

struct ListenCase {
  const char* name;
  const char* host;   // local_addr of the start
  bool v6;            // the family it listens in
  const char* bound;  // the address as /proc/net shows it
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ListenAddress : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddress, BothHalvesListenWhereAsked) {
  const ListenCase& c = GetParam();
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  const int port = freePort();
  const std::string started =
      proxy.post("/start", R"({"server_addr":"127.0.0.1","server_port":9,"method":"dummy",)"
                           R"("password":"x","local_addr":")" +
                               std::string(c.host) + R"(","local_port":)" + std::to_string(port) +
                               R"(,"uid":1,"company_id":1})");
  // The answer names the address as the request wrote it.
  EXPECT_EQ(httpBody(started), std::string(R"({"code":200,"message":"启动成功，监听地址：)") +
                                   c.host + ":" + std::to_string(port) +
                                   R"(","status":"success"})" + "\n")
      << started;

  const std::vector<std::string> none;
  const std::vector<std::string> bound{c.bound};
  EXPECT_EQ(boundAt(c.v6 ? "tcp6" : "tcp", port), bound);
  EXPECT_EQ(boundAt(c.v6 ? "udp6" : "udp", port), bound);
  EXPECT_EQ(boundAt(c.v6 ? "tcp" : "tcp6", port), none);
  EXPECT_EQ(boundAt(c.v6 ? "udp" : "udp6", port), none);
  EXPECT_TRUE(greets(c.v6, port));
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ListenAddress,
    ::testing::Values(ListenCase{"EmptyIsLoopbackOnly", "", false, "0100007F"},
                      ListenCase{"AllIPv4AsAsked", "0.0.0.0", false, "00000000"},
                      ListenCase{"IPv6Loopback", "::1", true, "00000000000000000000000001000000"},
                      ListenCase{"AllIPv6AsAsked", "::", true, "00000000000000000000000000000000"}),
    test::ByName());

const std::string kNotRunning =
    R"({"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"})"
    "\n";

// A start body towards server_addr and server_port, given as JSON values as they are.
std::string serverStart(const std::string& addr, const std::string& port, int localPort) {
  return R"({"server_addr":)" + addr + R"(,"server_port":)" + port +
         R"(,"method":"dummy","password":"x","local_addr":"127.0.0.1","local_port":)" +
         std::to_string(localPort) + R"(,"uid":1,"company_id":1})";
}

// A server that can never be reached is refused: a start that answered success would fail every
// connection. Nothing starts; the forms a server can have all start.
TEST(StartServer, RefusesAServerThatCanNeverBeReached) {
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  const int port = freePort();
  const std::string badPort =
      R"({"code":400,"message":"请求参数不正确: server_port must be between 1 and 65535","status":"fail"})"
      "\n";
  const std::string badAddr =
      R"({"code":400,"message":"请求参数不正确: server_addr must be an IP address or a host name","status":"fail"})"
      "\n";
  const struct {
    std::string addr, port, answer;
  } refused[] = {
      {R"("127.0.0.1")", "-1", badPort},
      {R"("127.0.0.1")", "0", badPort},
      {R"("127.0.0.1")", "70000", badPort},
      {R"("127.0.0.1")", "null", badPort},  // missing: zero
      {R"("")", "8388", badAddr},
      {"null", "8388", badAddr},
      {R"("1.2.3.4.5")", "8388", badAddr},
      {R"("a b")", "8388", badAddr},
      {R"("127.0.0.1:80")", "8388", badAddr},
      {R"("[1.2.3.4]")", "8388", badAddr},
      {R"("-proxy.example")", "8388", badAddr},
      {R"("")", "0", badAddr},  // the address is tested first
  };
  for (const auto& c : refused) {
    const std::string answer = proxy.post("/start", serverStart(c.addr, c.port, port));
    EXPECT_EQ(httpStatus(answer), 400) << c.addr << " " << c.port;
    EXPECT_EQ(httpBody(answer), c.answer) << c.addr << " " << c.port;
    EXPECT_EQ(httpBody(proxy.post("/status")), kNotRunning) << c.addr << " " << c.port;
  }
  EXPECT_TRUE(portFree(port)) << "a refused start opened its port";

  // Literals of both families, IPv6 with or without brackets, and a name (one the hosts file
  // knows: the UDP half looks it up at once).
  for (const std::string addr : {"192.0.2.1", "::1", "[::1]", "localhost"}) {
    const std::string answer = proxy.post("/start", serverStart('"' + addr + '"', "8388", port));
    EXPECT_EQ(httpStatus(answer), 200) << addr << " " << httpBody(answer);
    EXPECT_EQ(httpStatus(proxy.post("/stop")), 200) << addr;
  }
}

// While a proxy runs, a start whose server is bad changes nothing, as one with a bad uid: it is
// answered "already started" and the run carries on.
TEST(StartServer, ARunningProxyAnswersABadServerAsAnyStart) {
  LocalProxy proxy(kBin);
  ASSERT_TRUE(proxy.ready()) << proxy.child().err();
  const int port = freePort();
  ASSERT_EQ(httpStatus(proxy.post("/start", serverStart(R"("127.0.0.1")", "9", port))), 200);
  const std::string again = proxy.post("/start", serverStart(R"("127.0.0.1")", "0", port));
  EXPECT_EQ(httpStatus(again), 200);
  EXPECT_EQ(httpBody(again),
            R"({"code":201,"message":"VPN已启动，请忽重复启动","status":"already started"})"
            "\n");
  EXPECT_TRUE(proxy.running());
  EXPECT_TRUE(greets(false, port));
  EXPECT_EQ(httpStatus(proxy.post("/stop")), 200);
}

}  // namespace
}  // namespace lp::test
