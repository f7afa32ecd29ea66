/*
 * Checks the tag that is appended to a SOCKS target address. A tagged address keeps its host and
 * port bytes, has its type byte raised by 10, and carries either an 8-byte uid or a sealed token
 * after the port. SetTagState picks the form through state that outlives the call, so a test sets
 * it before it tags anything. The last test drives the whole SOCKS handshake and compares the
 * tagged result with the captured log lines.
 */
#include "ss/tag.h"

#include <gtest/gtest.h>

#include <array>

#include "core/cipher.h"
#include "g/crypt.h"
#include "g/log.h"
#include "ss/proxy.h"
#include "ss/tcp.h"
#include "support/log_capture.h"
#include "support/memory_conn.h"

namespace lp::ss {
namespace {

using test::bytes;

socks::Addr viewOf(std::array<std::byte, socks::MaxAddrLen>& buf,
                   const std::vector<std::byte>& addr) {
  // The copy has no bounds check, so addr must not be longer than MaxAddrLen. The view points into
  // buf, which has to outlive it.
  std::copy(addr.begin(), addr.end(), buf.begin());
  return socks::Addr::view(buf, addr.size());
}

TEST(Tagging, UidForm) {
  SetTagState({.ClientUid = 1, .KdTokenSt = {}, .KdToken = ""});
  std::array<std::byte, socks::MaxAddrLen> buf{};
  // Type 1 becomes 0x0B, the IPv4 address and port 0x0050 (80) stay, and uid 1 follows low byte
  // first: 7 + 8 = 15 bytes.
  const auto tagged = TargetAppendUid(viewOf(buf, bytes({1, 0x7F, 0, 0, 1, 0, 0x50})));
  EXPECT_EQ(std::vector(tagged.bytes().begin(), tagged.bytes().end()),
            bytes({0x0B, 0x7F, 0, 0, 1, 0, 0x50, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tagged.data(), buf.data()) << "the tag goes into the handshake buffer's spare room";
  EXPECT_EQ(tagged.String(), "127.0.0.1:80");

  const auto big = SocksAppendUid(socks::ParseAddr("a.test:80"), 0x0102030405060708);
  EXPECT_EQ(std::vector(big.bytes().begin(), big.bytes().end()),
            bytes({13, 6, 'a', '.', 't', 'e', 's', 't', 0, 80, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(Tagging, NothingToTagLeavesTheTargetAlone) {
  SetTagState({});
  const auto plain = TargetAppendUid(socks::ParseAddr("[::1]:443"));
  EXPECT_EQ(plain.size(), 19u);
  EXPECT_EQ(static_cast<int>(plain[0]), 4);
}

TEST(Tagging, TokenFormWinsAndOpensWithTheSdkKey) {
  const std::string token = R"({"uid":1001,"cid":7,"bw_limit":2})";
  // Both a uid and a token are set here, so the checks below also show that the token takes
  // precedence.
  SetTagState({.ClientUid = 1001, .KdTokenSt = {1001, 7, 2}, .KdToken = token});
  const auto key = core::GetCryptKey("7e1c94d0a3b85f26c0d47e9a12b3f805");
  EXPECT_EQ(SdkCryptKeyText(), "7e1c94d0a3b85f26c0d47e9a12b3f805");

  std::vector<std::string> sealedTexts;
  for (const char* target : {"10.0.0.1:8080", "example.com:443", "[2001:db8::1]:53"}) {
    const auto plain = socks::ParseAddr(target);
    const auto tagged = TargetAppendUid(plain);
    ASSERT_GT(tagged.size(), plain.size() + 3) << target;
    EXPECT_EQ(static_cast<int>(tagged[0]), static_cast<int>(plain[0]) + 10);
    EXPECT_TRUE(
        std::equal(plain.bytes().begin() + 1, plain.bytes().end(), tagged.bytes().begin() + 1));
    const auto tail = tagged.bytes().subspan(plain.size());
    // What is left after the marker byte and the two length bytes, which come high byte first. The
    // ASSERT_GT above keeps this subtraction from wrapping.
    const std::size_t s = tail.size() - 3;
    EXPECT_EQ(tail[0], std::byte{1});
    EXPECT_EQ(static_cast<std::size_t>(tail[1]) * 256 + static_cast<std::size_t>(tail[2]), s);
    const std::string sealed(reinterpret_cast<const char*>(tail.data() + 3), s);
    const auto opened = g::Decrypt(key, sealed);
    ASSERT_FALSE(opened.ec) << opened.ec.message();
    EXPECT_EQ(opened.text, token);
    EXPECT_EQ(tagged.String(), plain.String());
    sealedTexts.push_back(sealed);
  }
  EXPECT_NE(sealedTexts[0], sealedTexts[1]) << "every connection draws a fresh IV";
  EXPECT_EQ(sealedTexts[0].size(), sealedTexts[1].size());
  SetTagState({});
}

// The sealed token is a bearer credential for the server: the console shows the target and the
// tag's length, never the tag.
TEST(Tagging, ConsoleShowsTheTargetButNotTheToken) {
  SetTagState({.ClientUid = 1001,
               .KdTokenSt = {1001, 7, 2},
               .KdToken = R"({"uid":1001,"cid":7,"bw_limit":2})"});
  const auto plain = socks::ParseAddr("example.com:443");
  const std::string plainText(reinterpret_cast<const char*>(plain.data()), plain.size());
  // The greeting offers one method, 0 (no authentication); the request is version 5, command 1
  // (CONNECT) and a reserved 0, followed by the address.
  std::vector<std::byte> input = bytes({5, 1, 0, 5, 1, 0});
  input.insert(input.end(), plain.bytes().begin(), plain.bytes().end());
  test::ScriptedConn conn(input);

  test::LogCapture log;
  std::array<std::byte, socks::MaxAddrLen> buf{};
  std::vector<std::byte> early;
  const auto r = test::run(socksTarget(conn, buf, early));
  // Cleared before the first ASSERT_, which returns on failure and would otherwise leave the token
  // set for later tests.
  SetTagState({});
  const std::vector<std::string> lines = log.Lines();

  ASSERT_FALSE(r.ec) << r.ec.message();
  ASSERT_GT(r.addr.size(), plain.size() + 3);
  const std::string sealed(reinterpret_cast<const char*>(r.addr.data()) + plain.size() + 3,
                           r.addr.size() - plain.size() - 3);
  ASSERT_EQ(lines.size(), 2u);
  const std::string shown = "SocksLocal Handshake tgt:" + log::escapeControls(plainText);
  EXPECT_NE(lines[0].find(shown + " "), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[1].find(shown + " tag:" + std::to_string(r.addr.size() - plain.size()) + " bytes "),
      std::string::npos)
      << lines[1];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(log::escapeControls(sealed)), std::string::npos) << l;
    EXPECT_EQ(l.find(sealed.substr(0, 8)), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace lp::ss
