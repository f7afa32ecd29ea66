/*
 * Checks which client endpoint a UDP request covers and how a datagram's sender is matched to the
 * registered requests. The endpoint is worked out from the request's address bytes and the TCP
 * peer's address; adding one returns an id, matching looks a sender up, and removing reports the
 * id through the onRemove callback. Port 0 covers any port, and an id of 0 means that nothing
 * matched.
 */
#include "ss/udp_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socket_conn.h"
#include "socks/socks.h"
#include "support/names.h"

namespace lp::ss {
namespace {

using asio::ip::make_address;

std::vector<std::byte> addrBytes(const std::string& hostPort) {
  const socks::Addr a = socks::ParseAddr(hostPort);
  return {a.data(), a.data() + a.size()};
}

struct SourceCase {
  const char* name;
  const char* requested;  // DST.ADDR:DST.PORT of the request
  const char* expected;   // what it covers, the TCP connection coming from 10.0.0.7
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class UdpRequestSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(UdpRequestSource, IsTheNamedAddressElseTheConnectionsWithTheRequestedPort) {
  const auto& c = GetParam();
  const auto got = UdpRequests::source(addrBytes(c.requested), make_address("10.0.0.7"));
  EXPECT_EQ(net::endpointText(got), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UdpRequestSource,
    ::testing::Values(SourceCase{"WildcardAnyPort", "0.0.0.0:0", "10.0.0.7:0"},
                      SourceCase{"WildcardWithPort", "0.0.0.0:5353", "10.0.0.7:5353"},
                      SourceCase{"IPv4Named", "192.0.2.1:53", "192.0.2.1:53"},
                      SourceCase{"IPv6Named", "[2001:db8::1]:0", "[2001:db8::1]:0"},
                      SourceCase{"IPv6Wildcard", "[::]:7", "10.0.0.7:7"},
                      SourceCase{"MappedIPv4IsPlain", "[::ffff:192.0.2.1]:9", "192.0.2.1:9"},
                      SourceCase{"DomainIsNoAddress", "client.example:9", "10.0.0.7:9"}),
    test::ByName());

TEST(UdpRequests, CoverTheirPortOrAnyAndTheNewestWinsUntilRemoved) {
  UdpRequests r;
  std::vector<UdpRequests::Id> removed;
  r.onRemove([&](UdpRequests::Id id) { removed.push_back(id); });
  const auto at = [](const char* ip, unsigned short port) {
    return net::UdpEndpoint(make_address(ip), port);
  };
  const auto anyPort = r.add(at("127.0.0.1", 0));
  const auto onePort = r.add(at("127.0.0.1", 4000));
  EXPECT_EQ(r.match(at("127.0.0.1", 4000)), onePort);
  EXPECT_EQ(r.match(at("127.0.0.1", 4001)), anyPort);
  EXPECT_EQ(r.match(at("::ffff:127.0.0.1", 4001)), anyPort);  // a dual-stack socket's view
  EXPECT_EQ(r.match(at("127.0.0.2", 4000)), 0u);

  r.remove(onePort);
  EXPECT_EQ(r.match(at("127.0.0.1", 4000)), anyPort);
  r.remove(anyPort);
  r.remove(anyPort);  // once only
  EXPECT_EQ(r.match(at("127.0.0.1", 4000)), 0u);
  // Three remove calls leave two ids here: the repeated one did not run the callback again.
  EXPECT_EQ(removed, (std::vector{onePort, anyPort}));
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace lp::ss
