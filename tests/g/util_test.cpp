#include "g/util.h"

#include <gtest/gtest.h>

#include <tuple>

#include "g/json.h"

namespace lp::g {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, CompactForms) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {12500us, "12.5ms"},
      {1500ms, "1.5s"},
      {2min + 250ms, "2m0.25s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {72h, "72h0m0s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want) << d.count();
}

net::Interface iface(std::string name, std::vector<std::uint8_t> hw,
                     std::vector<std::pair<const char*, bool>> addrs) {
  net::Interface i{std::move(name), std::move(hw), {}};
  for (auto [a, mask] : addrs) i.addrs.push_back({asio::ip::make_address(a), mask});
  return i;
}

TEST(HostIdentity, FirstQualifyingAddressInSystemOrder) {
  const std::vector<net::Interface> list = {
      iface("lo", {}, {{"127.0.0.1", true}, {"::1", true}}),
      iface("down0", {0, 0x1b, 0x21, 0xa, 0xb, 0xc}, {{"fe80::1", true}, {"10.1.2.3", false}}),
      iface("eth0", {0xde, 0xad, 0xbe, 0xef, 0, 1},
            {{"::ffff:192.168.7.9", true}, {"10.0.0.5", true}}),
  };
  EXPECT_EQ(GetClientIp(list).text, "192.168.7.9");  // mapped form counts; unmasked entry does not
  EXPECT_EQ(GetMacAddr(list).text, "00:1b:21:0a:0b:0c");  // state and kind are not considered
}

TEST(HostIdentity, NothingFound) {
  const std::vector<net::Interface> loopbackOnly = {
      iface("lo", {}, {{"127.0.0.1", true}, {"::ffff:127.0.0.2", true}})};
  EXPECT_EQ(GetClientIp(loopbackOnly).ec.message(), "Can not find the client ip address!");
  EXPECT_EQ(GetMacAddr(loopbackOnly).ec.message(), "Can not find the mac address!");
  EXPECT_EQ(GetClientIp({}).text, "");
}

TEST(JsonString, EscapesLikeThePeersExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>", R"("a\u0026b\u003cc\u003e")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\x01\x7f", "\"\\n\\r\\t\\u0001\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"中文", "\"中文\""},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JsonString(in), want);
}

// The request log quotes paths like JSON, but for a person at a console: what the peers' form
// keeps raw (C1 controls, bidirectional controls, DEL) is escaped, and a byte that is not UTF-8
// shows as itself instead of as U+FFFD.
TEST(JsonString, ConsoleFormHidesWhatPeersKeepRaw) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // input, peers' form, console form
      {"/a&b\"", R"("/a\u0026b\"")", R"("/a\u0026b\"")"},
      {"/\x1b[2J\x7f", "\"/\\u001b[2J\x7f\"", R"("/\u001b[2J\u007f")"},
      {"/\xc2\x9b[6n\xc2\x85", "\"/\xc2\x9b[6n\xc2\x85\"", R"("/\u009b[6n\u0085")"},
      {"/\x9b[6n", R"("/\ufffd[6n")", R"("/\x9b[6n")"},
      {"/moc.\xe2\x80\xaeXYZ", "\"/moc.\xe2\x80\xaeXYZ\"", R"("/moc.\u202eXYZ")"},
      {"/\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xa8", "\"/\xe2\x81\xa6x\xe2\x81\xa9\\u2028\"",
       R"("/\u2066x\u2069\u2028")"},
      {"/\xe4\xb8\xad\xe6\x96\x87", "\"/\xe4\xb8\xad\xe6\x96\x87\"",
       "\"/\xe4\xb8\xad\xe6\x96\x87\""},
  };
  for (const auto& [in, peers, console] : cases) {
    EXPECT_EQ(JsonString(in), peers);
    EXPECT_EQ(ConsoleJsonString(in), console);
  }
}

}  // namespace
}  // namespace lp::g
