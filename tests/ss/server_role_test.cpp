// The server-side role of the datagram copy loop: the sender's address in front of each datagram.
#include <gtest/gtest.h>

#include <asio/ip/address_v6.hpp>

#include "net/asio.h"
#include "ss/udp.h"
#include "support/memory_conn.h"
#include "support/memory_pipe.h"

namespace lp::ss {
namespace {

using namespace std::chrono_literals;

net::UdpEndpoint endpoint(const char* ip, unsigned short port, asio::ip::scope_id_type scope = 0) {
  auto a = asio::ip::make_address(ip);
  if (scope != 0) {
    auto v6 = a.to_v6();
    v6.scope_id(scope);
    a = v6;
  }
  return {a, port};
}

// The prefix is made from the address bytes, whatever text the sender's address would print as:
// a zoned link-local sender used to turn into a long name prefix that was written before the
// receive buffer.
TEST(ServerSideRole, PrefixIsTheSendersAddressBytes) {
  struct Case {
    std::string name;
    net::UdpEndpoint from;
    std::string prefix;  // hex
  };
  const std::vector<Case> cases = {
      {"IPv4", endpoint("203.0.113.5", 53), "01cb0071050035"},
      {"IPv4-mapped IPv6 on a dual-stack socket", endpoint("::ffff:198.51.100.7", 443),
       "01c633640701bb"},
      {"IPv6", endpoint("2001:db8::5", 443), "0420010db800000000000000000000000501bb"},
      {"link-local IPv6 with its zone", endpoint("fe80::aaaa:bbbb:cccc:dddd", 5353, 3),
       "04fe80000000000000aaaabbbbccccdddd14e9"},
  };
  test::run([&]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const net::UdpEndpoint target = endpoint("127.0.0.1", 4000);
    auto dst = std::make_shared<test::MemoryPacketConn>(ex, endpoint("127.0.0.1", 1));
    auto src = std::make_shared<test::MemoryPacketConn>(ex, endpoint("::", 2));
    for (const auto& c : cases) src->push(test::bytes("payload"), c.from);
    EXPECT_EQ(co_await timedCopy(dst, target, src, 50ms, remoteServer, emptyOpt),
              net::Errc::timeout);
    const auto& sent = dst->sent();
    EXPECT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < std::min(sent.size(), cases.size()); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(test::toHex(sent[i].bytes), cases[i].prefix + test::toHex(test::bytes("payload")));
      EXPECT_EQ(sent[i].addr, target);
    }
  }());
}

// A datagram that fills the whole receive buffer still gets the longest prefix in front, within
// the room kept for it (the sanitizer legs check that nothing is written outside the block).
TEST(ServerSideRole, FullSizeDatagramFromAZonedSenderKeepsEveryByte) {
  test::run([&]() -> net::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dst = std::make_shared<test::MemoryPacketConn>(ex, endpoint("127.0.0.1", 1));
    auto src = std::make_shared<test::MemoryPacketConn>(ex, endpoint("::", 2));
    std::vector<std::byte> big(udpBufSize);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 7);
    src->push(big, endpoint("fe80::1", 9, 2));
    co_await timedCopy(dst, endpoint("127.0.0.1", 4000), src, 50ms, remoteServer, emptyOpt);
    const auto& sent = dst->sent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) co_return;
    EXPECT_EQ(sent[0].bytes.size(), 19 + udpBufSize);
    if (sent[0].bytes.size() != 19 + udpBufSize) co_return;
    EXPECT_EQ(test::toHex(std::span(sent[0].bytes).first(19)),
              "04fe8000000000000000000000000000010009");
    EXPECT_TRUE(std::equal(big.begin(), big.end(), sent[0].bytes.begin() + 19));
  }());
}

}  // namespace
}  // namespace lp::ss
