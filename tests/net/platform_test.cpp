// The platform layer's promises, checked against the running system (POSIX, or Windows and Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "net/error_text.h"
#include "net/interfaces.h"
#include "net/platform.h"
#include "support/temp_dir.h"
#include "support/utf8.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3  // Windows 10 1709 and later; older mingw headers lack the names
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace lp::net {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// A listener opened the way the SOCKS relay opens its TCP one.
tcp::acceptor ourTcpListener(asio::io_context& io) {
  tcp::acceptor a(io);
  a.open(tcp::v4());
  a.set_option(tcp::acceptor::reuse_address(true));
  EXPECT_FALSE(setExclusiveAddress(a.native_handle()));
  a.bind({kLoopback, 0});
  a.listen();
  return a;
}

// A socket bound the way the SOCKS relay binds its UDP one.
udp::socket ourUdpSocket(asio::io_context& io) {
  udp::socket s(io);
  s.open(udp::v4());
  EXPECT_FALSE(setExclusiveAddress(s.native_handle()));
  s.bind({kLoopback, 0});
  return s;
}

// Another program that asks for the port with SO_REUSEADDR, which on Windows alone would let it
// take a port in use, must be refused whichever address it names.
TEST(ExclusiveAddress, NoOtherSocketTakesOurPort) {
  asio::io_context io;
  auto tcpListener = ourTcpListener(io);
  auto udpSocket = ourUdpSocket(io);
  for (const auto& thiefAddr : {kLoopback, asio::ip::address_v4::any()}) {
    SCOPED_TRACE(thiefAddr.to_string());
    std::error_code ec;
    tcp::acceptor tcpThief(io);
    tcpThief.open(tcp::v4());
    tcpThief.set_option(tcp::acceptor::reuse_address(true));
    tcpThief.bind({thiefAddr, tcpListener.local_endpoint().port()}, ec);
    if (!ec) tcpThief.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_TRUE(ec) << "a second TCP listener shares the port";

    udp::socket udpThief(io);
    udpThief.open(udp::v4());
    udpThief.set_option(udp::socket::reuse_address(true));
    udpThief.bind({thiefAddr, udpSocket.local_endpoint().port()}, ec);
    EXPECT_TRUE(ec) << "a second UDP socket shares the port";
  }
}

// A stop followed by a start on the same port: the port is free again once the listener is
// closed, also while a connection it accepted is still open (a stop spares those).
TEST(ExclusiveAddress, PortIsFreeAgainAfterTheListenerCloses) {
  asio::io_context io;
  auto first = ourTcpListener(io);
  const auto ep = first.local_endpoint();
  tcp::socket client(io);
  client.connect(ep);
  tcp::socket accepted = first.accept();
  first.close();

  tcp::acceptor second(io);
  second.open(tcp::v4());
  second.set_option(tcp::acceptor::reuse_address(true));
  ASSERT_FALSE(setExclusiveAddress(second.native_handle()));
  std::error_code ec;
  second.bind(ep, ec);
  if (!ec) second.listen(asio::socket_base::max_listen_connections, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(KeepAlive, OnWithTheGivenPeriod) {
  using idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  asio::io_context io;
  auto listener = ourTcpListener(io);
  for (const int period : {15, 7}) {
    SCOPED_TRACE(period);
    tcp::socket s(io);
    s.connect(listener.local_endpoint());
    setKeepAlive(s.native_handle(), period);
    asio::socket_base::keep_alive on;
    s.get_option(on);
    EXPECT_TRUE(on.value());
    idle i;
    interval n;
    std::error_code ec;
    s.get_option(i, ec);
    if (!ec) s.get_option(n, ec);
    if (ec) continue;  // a system that does not report the times back (Windows before 1709)
    EXPECT_EQ(i.value(), period);
    EXPECT_EQ(n.value(), period);
  }
}

TEST(Interfaces, ListsLoopbackAndNoEmptyHardwareAddress) {
  std::vector<Interface> list;
  ASSERT_FALSE(listInterfaces(list));
  bool loopback = false;
  for (const auto& iface : list) {
    for (const auto& a : iface.addrs) loopback |= a.addr == kLoopback && a.hasMask;
    bool allZero = true;
    for (auto b : iface.hardwareAddr) allZero &= b == 0;
    EXPECT_TRUE(iface.hardwareAddr.empty() || !allZero) << iface.name;
  }
  EXPECT_TRUE(loopback) << "127.0.0.1 is listed with its mask";
}

// Errors provoked for real. Their texts go to the console and into the control API's replies:
// UTF-8 whatever the system's code page, with no line end, never empty. On a Chinese Windows the
// system words its own errors in Chinese, or has no text and they read "error <code>".
TEST(ErrorText, ErrorsReadAsUtf8Text) {
  asio::io_context io;
  struct Case {
    std::string name;
    std::error_code ec;
    bool fromSystem;  // worded by the system, not by the C runtime
  };
  std::vector<Case> cases;
  std::error_code ec;

  auto listener = ourTcpListener(io);
  tcp::acceptor second(io);
  second.open(tcp::v4());
  second.bind(listener.local_endpoint(), ec);
  cases.push_back({"port in use", ec, true});

  tcp::endpoint nobody;
  {
    auto closed = ourTcpListener(io);
    nobody = closed.local_endpoint();
  }
  tcp::socket client(io);
  client.connect(nobody, ec);
  cases.push_back({"connection refused", ec, true});

  const auto dir = test::makeTempDir("errortext");
  std::FILE* f = openFile((dir / "missing" / "x.log").string(), "rb", ec);
  EXPECT_EQ(f, nullptr);
  cases.push_back({"file in a missing directory", ec, false});
  std::filesystem::remove_all(dir);

  constexpr int kUnknown = 0x20000001;  // the customer bit of Windows codes: never a system one
  cases.push_back({"code the system has no text for", {kUnknown, std::system_category()}, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.ec);
    const std::string text = errorText(c.ec);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(test::isUtf8(text)) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    if (c.ec.value() == kUnknown) {
      EXPECT_NE(text.find(std::to_string(kUnknown)), std::string::npos) << text;
    }
#ifdef _WIN32
    // In the system's words on a Chinese system; where its table has none (Wine has no socket
    // texts), in the portable English words, or as the code's number.
    if (c.fromSystem && GetACP() == 936) {
      const bool english =
          std::all_of(text.begin(), text.end(), [](char ch) { return ch >= ' ' && ch < 0x7f; });
      EXPECT_TRUE(test::hasChinese(text) || english) << text;
    }
#endif
  }
}

// Names are UTF-8 text on every system: a file opened by a Chinese name bears that name on disk.
TEST(OpenFile, ChineseNamesAreTheNamesOnDisk) {
  const auto dir = test::makeTempDir("openfile");
  const auto utf8 = [](const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  };
  std::filesystem::create_directory(dir / u8"张三");
  const std::string name = utf8(dir / u8"张三" / u8"日志.log");
  std::error_code ec;
  std::FILE* f = openFile(name, "ab+", ec);
  ASSERT_NE(f, nullptr) << errorText(ec);
  std::fputs("第一行\n", f);
  std::fclose(f);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / u8"张三"))
    names.push_back(utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"日志.log"});
  f = openFile(name, "rb", ec);
  ASSERT_NE(f, nullptr) << errorText(ec);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "第一行\n");
  std::filesystem::remove_all(dir);
}

// What waits on a socket comes out in arrival order, each datagram with its sender, as many per
// call as the batch holds; an empty queue says would_block. A datagram longer than its room is
// cut to the room.
TEST(BatchedDatagrams, ReceiveTakesWhatWaitsInOrderWithItsSender) {
  asio::io_context io;
  auto rx = ourUdpSocket(io);
  rx.non_blocking(true);
  udp::socket a(io, {kLoopback, 0}), b(io, {kLoopback, 0});
  const std::vector<std::pair<udp::socket*, std::string>> sent = {
      {&a, "one"}, {&b, "two, longer"}, {&a, ""}, {&b, std::string(300, 'x')}, {&a, "five"}};
  for (const auto& [from, text] : sent) from->send_to(asio::buffer(text), rx.local_endpoint());

  std::vector<std::byte> mem(3 * 100);
  std::vector<Datagram> batch(3);
  std::vector<std::pair<udp::endpoint, std::string>> got;
  std::error_code ec;
  for (int call = 0; call < 10 && !ec; ++call) {
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = {mem.data() + i * 100, 100, {}};
    const std::size_t n = receiveDatagrams(rx.native_handle(), batch, ec);
    EXPECT_EQ(n == 0, bool(ec));
    EXPECT_LE(n, batch.size());
    for (std::size_t i = 0; i < n; ++i)
      got.emplace_back(batch[i].addr,
                       std::string(reinterpret_cast<const char*>(batch[i].data), batch[i].size));
  }
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, sent[i].first->local_endpoint());
    EXPECT_EQ(got[i].second, sent[i].second.substr(0, 100));
  }
}

// Each datagram goes to its own address; a datagram that cannot go stops the batch there, with
// the count of those before it and the reason, and the rest goes in a call of its own.
TEST(BatchedDatagrams, SendStopsAtTheFirstThatCannotGo) {
  asio::io_context io;
  udp::socket tx(io, {kLoopback, 0}), x(io, {kLoopback, 0}), y(io, {kLoopback, 0});
  tx.non_blocking(true);
  std::string one = "to x", two = "to y", big(70000, 'b'), four = "to x again";
  auto dg = [](std::string& s, const udp::socket& to) {
    return Datagram{reinterpret_cast<std::byte*>(s.data()), s.size(), to.local_endpoint()};
  };
  const std::vector<Datagram> batch = {dg(one, x), dg(two, y), dg(big, x), dg(four, x)};
  std::error_code ec;
  EXPECT_EQ(sendDatagrams(tx.native_handle(), batch, ec), 2u);
  EXPECT_TRUE(ec);
  EXPECT_EQ(sendDatagrams(tx.native_handle(), std::span(batch).subspan(3), ec), 1u);
  EXPECT_FALSE(ec) << ec.message();

  const auto next = [](udp::socket& s) {
    char buf[100];
    return std::string(buf, s.receive(asio::buffer(buf)));
  };
  EXPECT_EQ(next(x), "to x");
  EXPECT_EQ(next(x), "to x again");
  EXPECT_EQ(next(y), "to y");
}

TEST(BatchedDatagrams, ReceiveBufferReportsWhatWasGranted) {
  asio::io_context io;
  auto s = ourUdpSocket(io);
  const std::size_t smallSize = setReceiveBuffer(s.native_handle(), 64 * 1024);
  EXPECT_GE(smallSize, 64u * 1024);
  asio::socket_base::receive_buffer_size reported;
  s.get_option(reported);
  // Linux reports twice what it grants, for its own bookkeeping.
  EXPECT_TRUE(static_cast<std::size_t>(reported.value()) == smallSize ||
              static_cast<std::size_t>(reported.value()) == 2 * smallSize)
      << reported.value() << " against " << smallSize;
}

TEST(LocalTime, AgreesWithTheCRuntime) {
  // 2000-02-29, 2026-03-14 and 2100-01-01, at noon UTC.
  for (const std::time_t t :
       {std::time_t{951825600}, std::time_t{1773489600}, std::time_t{4102488000}}) {
    SCOPED_TRACE(t);
    std::tm tm = localTime(t);
    EXPECT_EQ(std::mktime(&tm), t);
  }
}

}  // namespace
}  // namespace lp::net
