// What the program writes is UTF-8 text whatever the system's code page: errors print as the
// system's words converted to UTF-8, and outside bytes that are not UTF-8 are escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "g/log.h"
#include "net/error_text.h"
#include "support/utf8.h"

namespace lp::log {
namespace {

// A refused connection: a system error with a text on every system (Chinese on a Chinese Windows,
// where the ANSI code page is GBK).
TEST(ErrorFormat, SystemErrorPrintsAsItsUtf8Text) {
  asio::io_context io;
  asio::ip::tcp::endpoint nobody;
  {
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    nobody = closed.local_endpoint();
  }
  asio::ip::tcp::socket client(io);
  std::error_code ec;
  client.connect(nobody, ec);
  ASSERT_TRUE(ec);
  const std::string printed = fmt::format("{}", ec);
  EXPECT_EQ(printed, net::errorText(ec));
  EXPECT_TRUE(test::isUtf8(printed)) << printed;
}

TEST(LogEscaping, BytesThatAreNotUtf8BecomeHexEscapes) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a SOCKS address as raw bytes", std::string("\x01\x7f\x00\x00\x01\x9c\x40", 7),
       "\\x01\\x7f\\x00\\x00\\x01\\x9c@"},
      {"GBK text", "\xc1\xac\xbd\xd3 ok", "\\xc1\\xac\\xbd\\xd3 ok"},
      {"a lead byte without its continuation", "\xc3(", "\\xc3("},
      {"a sequence cut at the end", "ab\xe8\xbf", "ab\\xe8\\xbf"},
      {"an overlong form", "\xc0\x80", "\\xc0\\x80"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"UTF-8 stays as it is", "连接被拒绝。é 🙂", "连接被拒绝。é 🙂"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = escapeControls(c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(test::isUtf8(out));
  }
}

}  // namespace
}  // namespace lp::log
