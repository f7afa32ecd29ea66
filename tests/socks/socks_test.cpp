/*
 * Checks how SOCKS addresses move between text, wire bytes and a connection, and the server side
 * of the handshake built on them. Most tests are tables of hex input and expected bytes, run
 * against a scripted connection that counts what is read and records what is written. The read and
 * handshake tables run twice, with reads as large as asked and with one byte at a time, so the
 * result cannot depend on how the input is split. They also check ownership: an address that was
 * read is a view into the caller's buffer, which must outlive it.
 */
#include "socks/socks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/memory_conn.h"

namespace lp::socks {
namespace {

using Bytes = std::vector<std::byte>;

// "01 7f 00 00 01" -> bytes; blanks are ignored.
Bytes hex(std::string_view s) {
  // Expects hex digits and blanks only. Digits are paired across blanks, and a last digit without
  // a partner is dropped, so a case needs an even number of them.
  Bytes out;
  // The first digit of a pair while it waits for the second; -1 when none is waiting.
  int hi = -1;
  for (char c : s) {
    if (c == ' ') continue;
    // Setting bit 0x20 turns 'A' into 'a', so both cases work: 'F' gives 'f' - 'a' + 10 = 15.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // "7f" arrives as 7 and 15 and gives 7 << 4 | 15 = 0x7f.
      out.push_back(static_cast<std::byte>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A domain-name address with a name of n letters and port 80.
Bytes domainAddr(std::size_t n) {
  // The length has one byte, so n may be at most 255. The result has n + 4 bytes: type, length,
  // name and two for the port, which makes 259 for the longest name.
  return cat({hex("03"), Bytes{static_cast<std::byte>(n)}, Bytes(n, std::byte{'x'}), hex("00 50")});
}

// Copies a span into a vector, because spans have no == for EXPECT_EQ to use.
Bytes vec(std::span<const std::byte> b) { return {b.begin(), b.end()}; }

TEST(SocksError, TextIsTheDecimalCodeAndIdentityIsTheCode) {
  EXPECT_EQ(std::error_code(ErrCommandNotSupported).message(), "SOCKS error: 7");
  EXPECT_EQ(std::error_code(Error{255}).message(), "SOCKS error: 255");
  EXPECT_EQ(std::error_code(Error{0}).message(), "SOCKS error: 0");
  // An Error built from the bare number equals the named constant, so codes can be compared
  // whichever way they were made.
  EXPECT_EQ(std::error_code(Error{8}), ErrAddressNotSupported);
  EXPECT_NE(std::error_code(ErrAddressNotSupported), ErrCommandNotSupported);
  // The category is part of the identity: a generic error is never equal to a SOCKS one, whatever
  // its number.
  EXPECT_NE(std::error_code(ErrGeneralFailure), std::error_code(1, std::generic_category()));
}

// A tagged target (type + 10, the tag after the port) of each type, against its fixed wire bytes.
// Only the text looks through the tag: the readers and SplitAddr take the tagged type for an
// unknown one, so a tagged address never passes for a plain target on the way in.
TEST(TaggedAddr, OnlyTheTextLooksThroughTheTag) {
  struct Case {
    std::string text;
    Bytes wire;
  };
  const Bytes tag = hex("a1 b2 c3");
  // The first bytes are the plain types 1, 3 and 4 plus 10: 0b, 0d and 0e. The three tag bytes
  // follow the port.
  const std::vector<Case> cases = {
      {"127.0.0.1:1080", hex("0b 7f 00 00 01 04 38 a1 b2 c3")},
      {"a.test:80", cat({hex("0d 06"), test::bytes("a.test"), hex("00 50 a1 b2 c3")})},
      {"[::1]:443", hex("0e 00000000000000000000000000000001 01bb a1 b2 c3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Addr tagged = ParseAddr(c.text);
    ASSERT_FALSE(tagged.empty());
    // std::byte has no addition, so the type goes through an integer and back.
    tagged[0] = static_cast<std::byte>(std::to_integer<std::uint8_t>(tagged[0]) + LmAtypDivision);
    tagged.append(tag);
    EXPECT_EQ(vec(tagged.bytes()), c.wire);

    EXPECT_EQ(String(c.wire), c.text);
    // An empty result means that no address was found at the start of the bytes.
    EXPECT_TRUE(SplitAddr(c.wire).empty());
    test::ScriptedConn conn(c.wire);
    Bytes buf(MaxAddrLen);
    const AddrResult r = test::run(readAddr(conn, buf));
    EXPECT_EQ(r.ec, ErrAddressNotSupported);
    EXPECT_EQ(conn.consumed(), 1u) << "nothing past the type byte is read";
  }
}

struct ParseCase {
  std::string text;
  Bytes want;        // empty: no address
  std::string back;  // String of the result, when there is one
};

// The text is split into host and port, and the host is then tried as an IP literal before it is
// taken as a name. Text that cannot be split, or a port outside 0 to 65535, gives an empty
// address.
TEST(ParseAddr, Table) {
  // The two sides of the limit set by the one-byte length of a name.
  const std::string name255(255, 'x'), name256(256, 'x');
  // The text need not come back as it went in: a mapped IPv6 address is stored as IPv4 with type
  // 01, "h:0080" returns as "h:80", and brackets return only around a host that contains colons.
  const std::vector<ParseCase> cases = {
      {"127.0.0.1:1080", hex("01 7f 00 00 01 04 38"), "127.0.0.1:1080"},
      {"[::1]:443", hex("04 00000000000000000000000000000001 01bb"), "[::1]:443"},
      {"[::ffff:10.0.0.1]:80", hex("01 0a 00 00 01 00 50"), "10.0.0.1:80"},
      {"[2001:DB8::1]:1", hex("04 20010db8000000000000000000000001 0001"), "[2001:db8::1]:1"},
      {"a.test:80", cat({hex("03 06"), test::bytes("a.test"), hex("00 50")}), "a.test:80"},
      {":80", hex("03 00 00 50"), ":80"},
      {"[a.test]:80", cat({hex("03 06"), test::bytes("a.test"), hex("00 50")}), "a.test:80"},
      // Not an IP literal (zone suffix, bad groups, leading zero): taken as a name.
      {"[fe80::1%eth0]:1", cat({hex("03 0c"), test::bytes("fe80::1%eth0"), hex("00 01")}),
       "[fe80::1%eth0]:1"},
      {"[1:2:zz::]:1", cat({hex("03 08"), test::bytes("1:2:zz::"), hex("00 01")}), "[1:2:zz::]:1"},
      {"01.2.3.4:1", cat({hex("03 08"), test::bytes("01.2.3.4"), hex("00 01")}), "01.2.3.4:1"},
      {name255 + ":80", domainAddr(255), name255 + ":80"},
      {name256 + ":80", {}, ""},
      {"h:65535", hex("03 01 68 ff ff"), "h:65535"},
      {"h:0080", hex("03 01 68 00 50"), "h:80"},
      {"h:0", hex("03 01 68 00 00"), "h:0"},
      {"h:65536", {}, ""},
      {"h:-1", {}, ""},
      {"h:+1", {}, ""},
      {"h:", {}, ""},
      {"h", {}, ""},
      {"", {}, ""},
      {"::1:80", {}, ""},
      {"[::1]80", {}, ""},
      {"[::1]:80:1", {}, ""},
      {"[::1:80", {}, ""},
      {"h]:80", {}, ""},
      {"[h]]:80", {}, ""},
      {"x[h]:80", {}, ""},
  };
  for (const auto& c : cases) {
    const Addr a = ParseAddr(c.text);
    EXPECT_EQ(vec(a.bytes()), c.want) << c.text;
    // A refused text has no address to turn back into text, so only accepted ones are compared.
    if (!c.want.empty()) {
      EXPECT_EQ(a.String(), c.back) << c.text;
    }
  }
}

TEST(AddrString, Table) {
  struct Case {
    Bytes addr;
    std::string want;
  };
  // Bytes after the port are ignored, which is how a tag goes unseen. An unknown type or an
  // incomplete address gives ":", an empty host and an empty port.
  const std::vector<Case> cases = {
      {hex("01 7f 00 00 01 00 50"), "127.0.0.1:80"},
      {hex("0b 7f 00 00 01 00 50 01 02 03 04 05 06 07 08"), "127.0.0.1:80"},
      {hex("01 00 00 00 00 00 00"), "0.0.0.0:0"},
      {cat({hex("03 03"), test::bytes("a:b"), hex("00 50")}), "[a:b]:80"},
      {cat({hex("0d 03"), test::bytes("a.b"), hex("01 bb 01 00 07")}), "a.b:443"},
      {hex("02 7f 00 00 01 00 50"), ":"},
      {hex("04 00000000000000000000000000000000 0000"), "[::]:0"},
      {hex("0e 00000000000000000000ffff0a000001 0050 01"), "10.0.0.1:80"},
      // RFC 5952: the first of equal runs is shortened, a lone zero group is not, and a
      // deprecated IPv4-compatible address is plain hex.
      {hex("04 20010db8000000000001000000000001 0001"), "[2001:db8::1:0:0:1]:1"},
      {hex("04 00010000000000020000000000000003 0001"), "[1:0:0:2::3]:1"},
      {hex("04 20010db8000000010001000100010001 0001"), "[2001:db8:0:1:1:1:1:1]:1"},
      {hex("04 00010000000000000000000000000000 0001"), "[1::]:1"},
      {hex("04 00000000000000000000000001020304 0001"), "[::102:304]:1"},
      {hex("04 0abc0000000000000000000000000001 0001"), "[abc::1]:1"},
      // Too short for the layout of their type: nothing past the end is read.
      {{}, ":"},
      {hex("01 7f 00 00 01 00"), ":"},
      {hex("03"), ":"},
      {cat({hex("03 05"), test::bytes("abcde"), hex("00")}), ":"},
      {hex("04 00000000000000000000000000000001 00"), ":"},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so a read past the end shows under the address sanitizer.
    const auto copy = std::make_unique<std::byte[]>(c.addr.size());
    std::copy(c.addr.begin(), c.addr.end(), copy.get());
    EXPECT_EQ(String({copy.get(), c.addr.size()}), c.want) << c.want;
  }
}

// Finds the address at the start of a buffer. Its length follows from the type: 1 + 4 + 2 = 7 for
// IPv4, 1 + 16 + 2 = 19 for IPv6, and 1 + 1 + 5 + 2 = 9 for a name of five letters.
TEST(SplitAddr, Table) {
  struct Case {
    Bytes in;
    // The length of the address found; 0 when the bytes are incomplete or the type is unknown.
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {hex("01 7f 00 00 01 00 50"), 7},
      {hex("01 7f 00 00 01 00 50 aa bb"), 7},
      {hex("01 7f 00 00 01 00"), 0},
      {hex("03"), 0},
      {hex("03 05 61 62 63"), 0},
      {hex("03 05 61 62 63 64 65 00 50 ff"), 9},
      {hex("03 00 00 50"), 4},
      {hex("04 00000000000000000000000000000001 0050"), 19},
      {hex("04 00000000000000000000000000000001 00"), 0},
      {hex("0b 7f 00 00 01 00 50"), 0},
      {hex("05 00 00 00 00 00 00"), 0},
  };
  for (const auto& c : cases) {
    const auto got = SplitAddr(c.in);
    EXPECT_EQ(got.size(), c.want) << ::testing::PrintToString(c.in);
    if (c.want) {
      // The result points into the input and is no copy, so it lives only as long as the input
      // does.
      EXPECT_EQ(got.data(), c.in.data());
    }
  }
}

struct ReadCase {
  std::string name;
  Bytes input;
  Bytes want;  // the address; empty when ec is set
  std::error_code ec;
  // Counts the bytes taken from the connection, which shows that the reader never takes one beyond
  // the address.
  std::size_t consumed;
  // Has a default, so only the case about a short buffer names a size.
  std::size_t bufSize = MaxAddrLen;
};

TEST(ReadAddr, Table) {
  // The end of input is reported in two ways: eof when a read step finds nothing at all, as after
  // a lone type byte, and unexpected_eof when it breaks off within a step, as in 01 7f 00. A
  // buffer of 258 bytes is refused before anything is read, even for an address of 7 bytes.
  const std::vector<ReadCase> cases = {
      {"ipv4", hex("01 7f 00 00 01 00 50 ff"), hex("01 7f 00 00 01 00 50"), {}, 7},
      {"ipv6",
       hex("04 00000000000000000000000000000001 01bb"),
       hex("04 00000000000000000000000000000001 01bb"),
       {},
       19},
      {"empty name", hex("03 00 00 50 ff"), hex("03 00 00 50"), {}, 4},
      {"longest name", domainAddr(255), domainAddr(255), {}, 259},
      {"buffer one short", hex("01 7f 00 00 01 00 50"), {}, net::Errc::short_buffer, 0, 258},
      {"unknown type", hex("05 7f 00 00 01 00 50"), {}, ErrAddressNotSupported, 1},
      {"tagged type", hex("0b 7f 00 00 01 00 50"), {}, ErrAddressNotSupported, 1},
      {"nothing", {}, {}, net::Errc::eof, 0},
      {"ipv4 cut", hex("01 7f 00"), {}, net::Errc::unexpected_eof, 3},
      {"type only", hex("01"), {}, net::Errc::eof, 1},
      {"name without length", hex("03"), {}, net::Errc::eof, 1},
      {"name cut", hex("03 05 61 62"), {}, net::Errc::unexpected_eof, 4},
  };
  for (const auto& c : cases) {
    // SIZE_MAX sets no limit on a read; with 1 each field arrives in pieces and has to be put
    // together.
    for (std::size_t maxRead : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(c.name + (maxRead == 1 ? " / 1-byte reads" : ""));
      test::ScriptedConn conn(c.input, maxRead);
      Bytes buf(c.bufSize);
      const AddrResult r = test::run(readAddr(conn, buf));
      EXPECT_EQ(r.ec, c.ec);
      EXPECT_EQ(vec(r.addr.bytes()), c.want);
      EXPECT_EQ(conn.consumed(), c.consumed);
      if (!r.addr.empty()) {
        // The address is a view into buf, not a copy of it.
        EXPECT_EQ(r.addr.data(), buf.data());
      }
    }
  }
}

// Sets UDPEnabled for one scope.
struct UdpSwitch {
  // UDPEnabled is global, so the destructor resets it even when a test returns early. It sets
  // false rather than the earlier value, so two of these must not be nested.
  explicit UdpSwitch(bool on) { UDPEnabled = on; }
  ~UdpSwitch() { UDPEnabled = false; }
};

struct HandshakeCase {
  std::string name;
  Bytes input;
  Bytes written;  // everything the client receives
  Bytes target;   // empty: no address
  // Not always a failure: a granted UDP request ends with InfoUDPAssociate and a target.
  std::error_code ec;
  std::size_t consumed;  // bytes of input read
  bool udp = false;
  // The address the connection reports as its own. The reply to a UDP request carries it, and an
  // empty one makes that request fail.
  std::string local = "127.0.0.1:1080";
  // Which write fails, counted from 0: the method choice is write 0 and the reply to the request
  // is write 1.
  std::optional<std::size_t> failWriteAt{};
};

TEST(Handshake, Table) {
  // The method choice is 05 00 in every case that gets one, whatever version or methods the
  // greeting names.
  const Bytes choice = hex("05 00");
  const Bytes ok = hex("05 00 00 01 00 00 00 00 00 00");
  const Bytes ipv4 = hex("01 7f 00 00 01 00 50");
  const Bytes connect = cat({hex("05 01 00"), ipv4});
  const Bytes greet = hex("05 01 00");
  const Bytes bind = cat({greet, hex("05 02 00"), ipv4});
  const Bytes udpReq = cat({greet, hex("05 03 00"), ipv4});
  const std::error_code pipe = std::make_error_code(std::errc::broken_pipe);
  // The counts add up from the parts: 3 bytes of greeting, 3 of request head and 7 of IPv4 address
  // make 13, and with the longest name 3 + 3 + 259 = 265. A refused command still has its address
  // read, but an unknown address type stops at its own byte, 3 + 3 + 1 = 7. When the reply cannot
  // be written, a CONNECT keeps its target and reports the write error, while a UDP request gives
  // no target and ErrCommandNotSupported.
  const std::vector<HandshakeCase> cases = {
      {"connect", cat({greet, connect}), cat({choice, ok}), ipv4, {}, 13},
      {"connect with the stream behind it",
       cat({greet, connect, hex("47 45 54 20 2f")}),
       cat({choice, ok}),
       ipv4,
       {},
       13},
      {"only user/password offered",
       cat({hex("05 01 02"), connect}),
       cat({choice, ok}),
       ipv4,
       {},
       13},
      {"version 4 greeting", cat({hex("04 01 00"), connect}), cat({choice, ok}), ipv4, {}, 13},
      {"no methods", cat({hex("05 00"), connect}), cat({choice, ok}), ipv4, {}, 12},
      {"many methods", cat({hex("05 03 00 01 02"), connect}), cat({choice, ok}), ipv4, {}, 15},
      {"longest name",
       cat({greet, hex("05 01 00"), domainAddr(255)}),
       cat({choice, ok}),
       domainAddr(255),
       {},
       265},
      {"bind read whole", cat({bind, hex("ff")}), choice, {}, ErrCommandNotSupported, 13},
      {"unknown command",
       cat({greet, hex("05 09 00"), ipv4}),
       choice,
       {},
       ErrCommandNotSupported,
       13},
      {"udp while disabled", udpReq, choice, {}, ErrCommandNotSupported, 13},
      {"bad address type",
       cat({greet, hex("05 01 00 0b 7f 00 00 01 00 50")}),
       choice,
       {},
       ErrAddressNotSupported,
       7},
      {"udp granted", udpReq, cat({choice, hex("05 00 00 01 7f 00 00 01 04 38")}), ipv4,
       InfoUDPAssociate, 13, true},
      {"udp granted on ipv6", udpReq,
       cat({choice, hex("05 00 00 04 00000000000000000000000000000001 0438")}), ipv4,
       InfoUDPAssociate, 13, true, "[::1]:1080"},
      {"udp without a local address", udpReq, choice, {}, ErrCommandNotSupported, 13, true, ""},
      {"closed after method reply", greet, choice, {}, net::Errc::eof, 3},
      {"closed at once", {}, {}, {}, net::Errc::eof, 0},
      {"closed in greeting", hex("05"), {}, {}, net::Errc::unexpected_eof, 1},
      {"closed in methods", hex("05 02 00"), {}, {}, net::Errc::unexpected_eof, 3},
      {"closed in address",
       cat({greet, hex("05 01 00 01 7f")}),
       choice,
       {},
       net::Errc::unexpected_eof,
       8},
      {"method choice write fails", cat({greet, connect}), {}, {}, pipe, 3, false, "", 0},
      {"connect reply write fails", cat({greet, connect}), choice, ipv4, pipe, 13, false, "", 1},
      {"udp reply write fails",
       udpReq,
       choice,
       {},
       ErrCommandNotSupported,
       13,
       true,
       "127.0.0.1:1080",
       1},
  };
  for (const auto& c : cases) {
    for (std::size_t maxRead : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(c.name + (maxRead == 1 ? " / 1-byte reads" : ""));
      // Made anew for each run, so no case inherits the setting of the one before.
      UdpSwitch udp(c.udp);
      test::ScriptedConn conn(c.input, maxRead);
      conn.setAddrs(c.local, "127.0.0.1:50000");
      // Left empty in most cases, and then every write succeeds.
      conn.failWriteAt = c.failWriteAt;
      std::array<std::byte, MaxAddrLen> buf{};
      std::vector<std::byte> early;
      const AddrResult r = test::run(Handshake(conn, buf, early));
      EXPECT_EQ(r.ec, c.ec) << r.ec.message();
      EXPECT_EQ(vec(r.addr.bytes()), c.target);
      EXPECT_EQ(conn.written(), c.written);
      // Reads take what is there: byte by byte the handshake reads exactly its own bytes; in
      // one piece it may read beyond them, and after a CONNECT what it read beyond is handed
      // back whole, as the start of the client's stream.
      if (maxRead == 1) {
        EXPECT_EQ(conn.consumed(), c.consumed);
      } else {
        EXPECT_GE(conn.consumed(), c.consumed);
      }
      // Limits the count to the input's length, so the range built from it below stays within the
      // input.
      const auto readBeyond = std::min(conn.consumed(), c.input.size());
      // Holds for a plain CONNECT only, as a granted UDP request also sets ec. With five bytes
      // behind the request, a read of all 18 leaves the bytes from 13 on in early.
      if (!r.ec) {
        EXPECT_EQ(early, Bytes(c.input.begin() + static_cast<std::ptrdiff_t>(c.consumed),
                               c.input.begin() + static_cast<std::ptrdiff_t>(readBeyond)));
      }
      // Handshake leaves the connection open even when it fails; closing it is up to the caller.
      EXPECT_FALSE(conn.closed());
      if (!r.addr.empty()) {
        EXPECT_EQ(r.addr.data(), buf.data());
      }
    }
  }
}

// An Addr can be a view with spare room behind it. An append that fits writes into that room, and
// one that does not moves the address to storage of its own.
TEST(Addr, AppendUsesSpareRoomThenOwnsItsBytes) {
  std::array<std::byte, 12> buf{};
  const Bytes ipv4 = hex("01 7f 00 00 01 00 50");
  std::copy(ipv4.begin(), ipv4.end(), buf.begin());
  // The view covers all 12 bytes of the buffer but uses 7, which leaves room for 5 more.
  Addr a = Addr::view(buf, ipv4.size());
  // The tagged IPv4 type, 0x0b, written through the view into buf itself.
  a[0] = std::byte{LmAtypIPv4};

  a.append(hex("aa bb cc"));  // fits: written into the caller's buffer
  EXPECT_TRUE(a.isView());
  EXPECT_EQ(a.data(), buf.data());
  EXPECT_EQ(vec(a.bytes()), hex("0b 7f 00 00 01 00 50 aa bb cc"));

  // Taken while a is still a view of 10 bytes, to show that the next append leaves other copies
  // alone.
  const Addr copy = a;
  a.append(hex("01 02 03"));  // 13 bytes: no longer fits in 12
  EXPECT_FALSE(a.isView());
  EXPECT_EQ(vec(a.bytes()), hex("0b 7f 00 00 01 00 50 aa bb cc 01 02 03"));
  // The last two bytes are still zero: an append that does not fit writes no part of itself into
  // the buffer.
  EXPECT_EQ(vec(buf), hex("0b 7f 00 00 01 00 50 aa bb cc 00 00"));
  EXPECT_EQ(vec(copy.bytes()), hex("0b 7f 00 00 01 00 50 aa bb cc"));
  EXPECT_EQ(a.String(), "127.0.0.1:80");
}

}  // namespace
}  // namespace lp::socks
