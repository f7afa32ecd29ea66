/*
 * Drives RequestParser with literal bytes and checks what it accepts, what it refuses and with
 * which status. The parser is fed step by step: a head step, then a further feed for the body,
 * with needMore when the bytes run out and error when the request is refused. The stream tests go
 * through parseAll, which plays the part of a connection and folds the results into one Outcome,
 * so that different ways of cutting the same bytes can be compared with a single equality. Tests
 * about the point between head and body call feed themselves, because parseAll runs straight
 * through it.
 */
#include "http/parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lp::http {
namespace {

using Step = RequestParser::Step;

// One complete request as one line of text, so outcomes compare as a whole.
std::string describe(const RequestParser& p) {
  const Request& r = p.request();
  // The major version is written as a literal, since only the minor one is read from the request;
  // HTTP/2.0 is refused with 505 in the malformed cases below.
  std::string out =
      r.method + " " + r.target + " path=" + r.path + " 1." + std::to_string(r.minorVersion) + " [";
  // Names and values are printed as stored, so the expected strings also pin the order of the
  // fields, the letter case of names and the trimming of values.
  for (const auto& [name, value] : r.headers) out += name + "=" + value + ";";
  out += "] body=" + r.body + (p.keepAlive() ? " keep" : " close");
  return out;
}

// The defaulted comparison covers all four members, so two runs are equal only if they also
// stopped at the same byte with the same status.
struct Outcome {
  std::vector<std::string> requests;  // the complete ones, in order
  int error = 0;                      // the status that ended the stream, or 0
  std::size_t used = 0;               // bytes taken
  bool partial = false;               // a request was under way when the bytes ran out
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this through the argument's namespace and uses it to print both sides of a
// failed comparison.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const auto& r : o.requests) os << "\n  " << r;
  return os << "\n  error=" << o.error << " used=" << o.used << " partial=" << o.partial;
}

// Parses pipelined requests from `wire`, handed over in pieces split at the given offsets.
Outcome parseAll(std::string_view wire, const std::vector<std::size_t>& splits,
                 Limits limits = {}) {
  // Offsets must ascend and stay within the wire. With a wire of 10 bytes and splits {3}, the
  // pieces are bytes 0 to 2 and 3 to 9; the loop runs once more than there are splits to reach the
  // tail.
  Outcome out;
  auto parser = std::make_unique<RequestParser>(limits);
  std::size_t pos = 0;
  for (std::size_t k = 0; k <= splits.size(); ++k) {
    const std::size_t end = k < splits.size() ? splits[k] : wire.size();
    // This relies on pos standing at the end of the previous piece, which holds because needMore
    // is expected to consume the whole piece. If pos ran past end, the unsigned subtraction would
    // wrap.
    std::string_view piece = wire.substr(pos, end - pos);
    // One piece may hold several requests, so feeding goes on until the parser asks for more. A
    // head step matches none of the branches below and simply leads to the next feed, which reads
    // the body.
    for (;;) {
      const auto fed = parser->feed(piece);
      EXPECT_LE(fed.used, piece.size());
      piece.remove_prefix(fed.used);
      pos += fed.used;
      if (fed.step == Step::error) {
        // An error ends the stream: later pieces are not fed, and partial keeps its default of
        // false.
        out.error = parser->errorStatus();
        out.used = pos;
        return out;
      }
      if (fed.step == Step::done) {
        out.requests.push_back(describe(*parser));
        // A parser serves one request here. The fresh one gets the same limits and continues with
        // what is left of the piece, which may be empty; it then answers needMore.
        parser = std::make_unique<RequestParser>(limits);
      }
      if (fed.step == Step::needMore) {
        EXPECT_TRUE(piece.empty()) << "needMore must take every byte";
        break;
      }
    }
  }
  out.used = pos;
  out.partial = parser->started();
  return out;
}

Outcome parseAll(std::string_view wire, Limits limits = {}) {
  return parseAll(wire, std::vector<std::size_t>{}, limits);
}

// Requests of every framing, pipelined, with a stray line end between two of them.
const std::string kStream =
    "POST /start HTTP/1.1\r\nHost: localhost\r\ncontent-LENGTH: 5\r\n\r\nhello"
    "\r\n"
    "POST /kill HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3;name=value\r\nabc\r\n0A\r\n0123456789\r\n0\r\nTrailer-Field: t\r\n\r\n"
    "GET /st%61tus?q=%zz HTTP/1.0\r\nConnection: keep-alive\r\nX:   padded value \t\r\n\r\n"
    "POST /stop HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\nContent-Length: 0, "
    "0\r\n\r\n";

// Shows what the parser changes and what it keeps. The target stays raw while the path has %61
// decoded to "a", and the bad escape %zz passes because it is in the query. The chunks of 3 and 0A
// (10) bytes join into a 13-byte body, with the extension and the trailer left out. Equal lengths
// "0, 0" are accepted, and Close wins over keep-alive.
const std::vector<std::string> kStreamRequests = {
    "POST /start path=/start 1.1 [Host=localhost;content-LENGTH=5;] body=hello keep",
    "POST /kill path=/kill 1.1 [Host=h;Transfer-Encoding=chunked;] body=abc0123456789 keep",
    "GET /st%61tus?q=%zz path=/status 1.0 [Connection=keep-alive;X=padded value;] body= keep",
    "POST /stop path=/stop 1.1 [Host=h;Connection=keep-alive, Close;Content-Length=0, 0;] body= "
    "close",
};

TEST(Parser, ReadsPipelinedRequestsOfEveryFraming) {
  const Outcome whole = parseAll(kStream);
  EXPECT_EQ(whole.requests, kStreamRequests) << whole;
  EXPECT_EQ(whole.error, 0);
  EXPECT_EQ(whole.used, kStream.size());
  EXPECT_FALSE(whole.partial);
}

TEST(Parser, EverySplitGivesTheSameRequests) {
  // Adds a fifth request with conflicting lengths, so the outcome is four requests followed by an
  // error. This checks that a refusal, too, falls at the same byte however the input is cut.
  const std::string refused =
      kStream + "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n";
  for (const std::string& wire : {kStream, refused}) {
    const Outcome whole = parseAll(wire);
    // Each cut from 1 to size - 1 gives two non-empty pieces, so a boundary falls inside every
    // token, line end and chunk once.
    for (std::size_t at = 1; at < wire.size(); ++at)
      ASSERT_EQ(parseAll(wire, std::vector<std::size_t>{at}), whole) << at;
    // Small sizes make the parser resume many times within one request; size 1 hands over single
    // bytes.
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u}) {
      std::vector<std::size_t> splits;
      for (std::size_t at = size; at < wire.size(); at += size) splits.push_back(at);
      ASSERT_EQ(parseAll(wire, splits), whole) << size;
    }
  }
}

TEST(Parser, TakesNothingPastTheHeadUntilAskedForTheBody) {
  // A refused request's body may carry another request: the head step must end exactly at the
  // head, and the body step exactly at the body, whatever follows.
  const std::string body = "POST /stop HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head =
      "POST /status HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // The body is 32 bytes and is itself a well-formed request. Were it read as one, second.used
  // could still look right, so the body text is compared as well.
  const std::string wire = head + body + "NEXT";
  RequestParser p;
  const auto first = p.feed(wire);
  EXPECT_EQ(first.step, Step::head);
  EXPECT_EQ(first.used, head.size());
  EXPECT_TRUE(p.hasBody());
  EXPECT_EQ(p.request().body, "");
  const auto second = p.feed(std::string_view(wire).substr(first.used));
  EXPECT_EQ(second.step, Step::done);
  EXPECT_EQ(second.used, body.size());
  EXPECT_EQ(p.request().body, body);

  RequestParser bare;  // no body: done at once, nothing taken
  const auto h = bare.feed("POST /status HTTP/1.1\r\nHost: h\r\n\r\nPOST /stop HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.step, Step::head);
  EXPECT_FALSE(bare.hasBody());
  EXPECT_EQ(bare.feed("POST /stop HTTP/1.1\r\n\r\n").step, Step::done);
}

// The wire is a std::string rather than a C string because one case holds a NUL byte, built with
// an explicit length of 12 so that the text is not cut there.
struct Bad {
  const char* name;
  std::string wire;
  int status;
};

TEST(Parser, RefusesMalformedAndAmbiguousRequests) {
  // Leaves the header section open: each case adds its own fields and the closing blank line. Host
  // is already present, so adding another makes two.
  const std::string post = "POST /start HTTP/1.1\r\nHost: h\r\n";
  const Bad cases[] = {
      {"bare LF", "POST / HTTP/1.1\n\n", 400},
      {"bare LF in a header", post + "X: x\n\r\n", 400},
      {"bare CR", "POST / HTTP/1.1\rX\r\n\r\n", 400},
      {"two spaces", "POST  / HTTP/1.1\r\n\r\n", 400},
      {"no version", "POST /\r\n\r\n", 400},
      {"lower-case version", "POST / http/1.1\r\n\r\n", 400},
      {"short version", "POST / HTTP/1\r\n\r\n", 400},
      {"HTTP/2", "POST / HTTP/2.0\r\n\r\n", 505},
      {"method not a token", "PO(ST / HTTP/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"absolute target", "POST http://localhost/stop HTTP/1.1\r\n\r\n", 400},
      {"fragment", "POST /stop#x HTTP/1.1\r\n\r\n", 400},
      {"DEL in target", "POST /st\x7fop HTTP/1.1\r\n\r\n", 400},
      {"cut escape", "POST /stop%4 HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "POST /st%zzop HTTP/1.1\r\n\r\n", 400},
      {"no colon", post + "Host localhost\r\n\r\n", 400},
      {"blank before colon", post + "Host : localhost\r\n\r\n", 400},
      {"empty name", post + ": x\r\n\r\n", 400},
      {"folded line", post + "X-A: a\r\n folded\r\n\r\n", 400},
      {"blank before the first field", "POST /start HTTP/1.1\r\n Host: localhost\r\n\r\n", 400},
      {"NUL in a value", post + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"two Hosts", post + "Host: evil.example\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "POST /start HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
      {"lengths differ in a list", post + "Content-Length: 1, 2\r\n\r\nab", 400},
      {"lengths differ across lines", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"signed length", post + "Content-Length: +1\r\n\r\na", 400},
      {"hex length", post + "Content-Length: 0x1\r\n\r\na", 400},
      {"empty length", post + "Content-Length:\r\n\r\n", 400},
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"other transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"compressed body", post + "Content-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", 415},
      {"unknown expectation", post + "Expect: 200-ok\r\nContent-Length: 1\r\n\r\nx", 417},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk size empty", post + "Transfer-Encoding: chunked\r\n\r\n;x\r\n", 400},
      {"junk after chunk size", post + "Transfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n", 400},
      {"chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n", 400},
      {"chunk extension too long",
       post + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'x') + "\r\n", 400},
      {"folded trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: a\r\n b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const Outcome o = parseAll(c.wire);
    // No request may be reported before the refusal, even where the fault lies in the chunks or
    // trailers, after the head has been accepted.
    EXPECT_TRUE(o.requests.empty()) << c.name << o;
    EXPECT_EQ(o.error, c.status) << c.name << o;
  }
}

TEST(Parser, CapsHoldAtTheirEdge) {
  // Small enough to reach each cap with short literals. The longest accepted head is 26 + 36 + 2 =
  // 64 bytes: the line below, a field with a 31-byte value and the blank line. One more value byte
  // gives 431.
  const Limits tight{.maxHeadBytes = 64, .maxHeaders = 3, .maxBody = 8};
  const std::string line = "POST / HTTP/1.1\r\nHost: h\r\n";  // 26 bytes, one field
  const auto field = [](std::size_t valueSize) {              // 5 bytes beside the value
    return "A: " + std::string(valueSize, 'v') + "\r\n";
  };
  // 24 blank lines take 48 bytes; with the 28-byte head that makes 76, over the cap of 64, though
  // the head alone would fit.
  const auto blankLines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\r\n";
    return out;
  };
  // Supplies the zero-size chunk and the final blank line, so callers pass only data chunks and
  // trailers. The head uses two of the three fields allowed, so two trailers make four.
  const auto chunked = [&](const std::string& chunks, const std::string& trailers = "") {
    return line + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n" + trailers + "\r\n";
  };
  struct Edge {
    const char* name;
    std::string wire;
    int status;  // 0: read whole
  };
  // Body limits are tested at 8 and 9 bytes, both as a declared length and as a sum of chunks: 5 +
  // 3 passes, 5 + 4 gives 413. The huge sizes would overflow 64 bits, and must give 413 rather
  // than wrap to a small number.
  const Edge edges[] = {
      {"head at the cap", line + field(31) + "\r\n", 0},
      {"head one byte over", line + field(32) + "\r\n", 431},
      {"request line over", "POST /" + std::string(64, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"blank lines before count", blankLines(24) + line + "\r\n", 431},
      {"fields at the cap", line + field(1) + field(1) + "\r\n", 0},
      {"one field over", line + field(1) + field(1) + field(1) + "\r\n", 431},
      {"trailers count as fields", chunked("1\r\na\r\n", field(1) + field(1)), 431},
      {"length at the cap", line + "Content-Length: 8\r\n\r\n12345678", 0},
      {"length over", line + "Content-Length: 9\r\n\r\n123456789", 413},
      // Past 2^64, in HTTP/1.0 so that the head (no Host) stays inside its cap.
      {"huge length", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunks at the cap", chunked("5\r\n12345\r\n3\r\n678\r\n"), 0},
      {"chunks over", chunked("5\r\n12345\r\n4\r\n6789\r\n"), 413},
      {"huge chunk size", chunked("fffffffffffffffffffffffffffff\r\n"), 413},
  };
  for (const auto& e : edges) {
    const Outcome o = parseAll(e.wire, tight);
    EXPECT_EQ(o.error, e.status) << e.name << o;
    EXPECT_EQ(o.requests.size(), e.status == 0 ? 1u : 0u) << e.name << o;
  }

  // A body that is only counted meets the same cap.
  const std::string over = line + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n";
  RequestParser p(tight);
  const auto head = p.feed(over);
  ASSERT_EQ(head.step, Step::head);
  // Set between the head step and the body step, when the caller knows the head but no body byte
  // has been taken. The 9-byte chunk must still fail against the cap of 8.
  p.keepBody(false);
  EXPECT_EQ(p.feed(std::string_view(over).substr(head.used)).step, Step::error);
  EXPECT_EQ(p.errorStatus(), 413);

  RequestParser dropped(tight);
  const std::string fits = line + "Content-Length: 3\r\n\r\nabc";
  const auto h = dropped.feed(fits);
  dropped.keepBody(false);
  // Three bytes fit the cap, so the request completes as usual; only the stored body stays empty.
  EXPECT_EQ(dropped.feed(std::string_view(fits).substr(h.used)).step, Step::done);
  EXPECT_EQ(dropped.request().body, "");
}

// HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless told to keep
// it. A continue is expected only when the version is 1.1 and a body is announced, and both header
// values match in any letter case.
TEST(Parser, ConnectionAndExpectation) {
  struct Case {
    std::string head;
    bool keepAlive;
    bool expectsContinue;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, false},
      {"POST / HTTP/1.0\r\n\r\n", false, false},
      {"POST / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true,
       true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", true,
       false},  // nothing to wait for
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    RequestParser p;
    // Only the head is fed, even where a length of 1 is announced: both answers must be ready
    // before the body arrives, since a client that expects a continue may hold the body back until
    // it gets one.
    ASSERT_EQ(p.feed(c.head).step, Step::head) << c.head;
    EXPECT_EQ(p.keepAlive(), c.keepAlive) << c.head;
    EXPECT_EQ(p.expectsContinue(), c.expectsContinue) << c.head;
  }
}

}  // namespace
}  // namespace lp::http
