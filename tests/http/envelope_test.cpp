#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cmds/windows/http/decode.h"
#include "cmds/windows/http/envelope.h"
#include "cmds/windows/http/serve.h"

namespace lp::http {
namespace {

TEST(Envelope, KeysInOrderCompactWithLineEnd) {
  EXPECT_EQ(Encode({.code = 200,
                    .data = R"({"running":false})",
                    .message = "查询运行状态",
                    .status = "success"}),
            "{\"code\":200,\"data\":{\"running\":false},\"message\":\"查询运行状态\",\"status\":"
            "\"success\"}\n");
  EXPECT_EQ(Encode({.code = 200, .data = R"({"local_ip":"","mac_addr":""})"}),
            "{\"code\":200,\"data\":{\"local_ip\":\"\",\"mac_addr\":\"\"}}\n");
  EXPECT_EQ(
      Encode({.code = 400, .message = "a&b <x>\xe2\x80\xa8", .status = "fail"}),
      "{\"code\":400,\"message\":\"a\\u0026b \\u003cx\\u003e\\u2028\",\"status\":\"fail\"}\n");
}

struct Req {
  std::string S;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  std::int32_t Req = 0;
};

std::optional<std::string> decode(const std::string& body, Req& r) {
  const Field fields[] = {{"s", "S", &r.S},
                          {"i32", "I32", &r.I32},
                          {"i64", "I64", &r.I64},
                          {"u64", "U64", &r.U64},
                          {"req", "Req", &r.Req, true}};
  return DecodeJson(body, "Rec", fields);
}

TEST(Decode, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{\"req\":1", "unexpected EOF"},
      {"{\"req\":1,\"s\":\"ab", "unexpected EOF"},
      {"{\"req\":tr", "unexpected EOF"},
      {"{}", "Key: 'Rec.Req' Error:Field validation for 'Req' failed on the 'required' tag"},
      {"{\"req\":0}",
       "Key: 'Rec.Req' Error:Field validation for 'Req' failed on the 'required' tag"},
      {"null", "Key: 'Rec.Req' Error:Field validation for 'Req' failed on the 'required' tag"},
      {"{\"req\":1,\"u64\":-1}", "json: cannot unmarshal number into field Rec.u64 of type uint64"},
      {"{\"req\":1,\"i32\":2147483648}",
       "json: cannot unmarshal number into field Rec.i32 of type int32"},
      {"{\"req\":1,\"i64\":1.5}", "json: cannot unmarshal number into field Rec.i64 of type int64"},
      {"{\"req\":1,\"i32\":\"7\"}",
       "json: cannot unmarshal string into field Rec.i32 of type int32"},
      {"{\"req\":1,\"s\":5}", "json: cannot unmarshal number into field Rec.s of type string"},
      {"[1]", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& [body, want] : cases) {
    Req r;
    const auto err = decode(body, r);
    ASSERT_TRUE(err.has_value()) << body;
    EXPECT_EQ(*err, want) << body;
  }
  Req r;
  const auto garbage = decode("x", r);
  ASSERT_TRUE(garbage.has_value());
  EXPECT_NE(garbage->find("invalid literal"), std::string::npos) << *garbage;
}

// A body that fails to decode may carry a credential (a password sent as a number, a bare word,
// a string broken by a line end): the error names the place and the kind, never the value.
TEST(Decode, ErrorsNeverEchoAValue) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"req":1,"s":246810})", "json: cannot unmarshal number into field Rec.s of type string"},
      {R"({"req":1,"u64":-246810})",
       "json: cannot unmarshal number into field Rec.u64 of type uint64"},
      {R"({"req":1,"s":secret246810})",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {"{\"req\":1,\"s\":\"secret246810\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"req":1,"s":-secret246810})",
       "parse error at line 1, column 15: syntax error while parsing value - invalid number; "
       "expected digit after '-'"},
      {R"({"req":1,"i64":246810e999999})", "number overflow"},
  };
  for (const auto& [body, want] : cases) {
    Req r;
    const auto err = decode(body, r);
    ASSERT_TRUE(err.has_value()) << body;
    EXPECT_EQ(*err, want) << body;
    EXPECT_EQ(err->find("246810"), std::string::npos) << *err;
  }
}

TEST(Decode, MatchesKeysAndIgnoresTheRest) {
  Req r;
  ASSERT_EQ(
      decode(
          R"({"REQ":3,"S":"x","i64":-9,"u64":18446744073709551615,"other":[1,{}],"s":"y"} trailing {)",
          r),
      std::nullopt);
  EXPECT_EQ(r.Req, 3);
  EXPECT_EQ(r.S, "y");  // the later key wins
  EXPECT_EQ(r.I64, -9);
  EXPECT_EQ(r.U64, UINT64_MAX);
  EXPECT_EQ(r.I32, 0);
  Req n;
  ASSERT_EQ(decode(R"({"req":1,"s":null})", n), std::nullopt);
  EXPECT_EQ(n.S, "");
}

// Nesting is capped while parsing: a deep value costs no stack, wherever it stands.
TEST(Decode, NestingIsCapped) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  Req r;
  EXPECT_EQ(decode("{\"req\":1,\"x\":" + nested(63) + "}", r), std::nullopt);
  const std::string deep[] = {
      "{\"req\":1,\"x\":" + nested(64) + "}",
      "{\"x\":" + nested(100000) + ",\"req\":1}",
      nested(100000),
      "{\"x\":" + std::string(100000, '[') + ",\"req\":1}",
  };
  for (const auto& body : deep) {
    Req d;
    EXPECT_EQ(decode(body, d), "exceeded max depth") << body.substr(0, 40);
  }
}

TEST(LocalCallers, HostRules) {
  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true},
      {"LOCALHOST:1099", true},
      {"127.0.0.1", true},
      {"127.8.9.10:80", true},
      {"[::1]:1099", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"evil.example", false},
      {"evil.example:1099", false},
      {"10.0.0.1:1099", false},
      {"localhost.evil.example", false},
      {"127.0.0.1:x", false},
      {"::1", false},
      {"", false},
      {"[::2]:1", false},
  };
  for (auto [h, want] : hosts) EXPECT_EQ(IsLoopbackHost(h), want) << h;
}

// Only the control port's own page may act from a browser: any other origin, loopback ones on
// other ports included, is as foreign as the open web.
TEST(LocalCallers, OnlyTheControlPortsOwnOriginIsTrusted) {
  struct Case {
    const char* origin;
    std::uint16_t port;
    bool trusted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1099", 1099, true},
      {"http://localhost:1099", 1099, true},
      {"http://[::1]:1099", 1099, true},
      {"HTTP://LOCALHOST:1099", 1099, true},
      {"Http://[::1]:1099", 1099, true},
      // A browser leaves out the default port; the explicit form names the same origin.
      {"http://127.0.0.1", 80, true},
      {"http://localhost:80", 80, true},
      {"http://127.0.0.1", 1099, false},
      // Other ports: a development server, any local web application.
      {"http://127.0.0.1:21202", 1099, false},
      {"http://localhost:3000", 1099, false},
      {"http://[::1]:8080", 1099, false},
      {"http://127.0.0.1:10990", 1099, false},
      {"http://127.0.0.1:01099", 1099, false},
      {"http://127.0.0.1:80", 1099, false},
      // Other schemes, hosts and opaque origins.
      {"https://127.0.0.1:1099", 1099, false},
      {"ws://127.0.0.1:1099", 1099, false},
      {"file://", 1099, false},
      {"null", 1099, false},
      {"", 1099, false},
      {"http://127.0.0.2:1099", 1099, false},
      {"http://[::ffff:127.0.0.1]:1099", 1099, false},
      {"http://localhost.:1099", 1099, false},
      {"http://evil.example:1099", 1099, false},
      {"http://127.0.0.1.evil.example:1099", 1099, false},
      // Trailing junk and userinfo tricks.
      {"http://127.0.0.1:1099/", 1099, false},
      {"http://127.0.0.1:1099 ", 1099, false},
      {"http://127.0.0.1:1099\r\nOrigin: x", 1099, false},
      {"http://127.0.0.1:1099, http://evil.example", 1099, false},
      {"http://127.0.0.1:1099@evil.example", 1099, false},
      {"http://127.0.0.1:1099@evil.example:1099", 1099, false},
      {"http://evil.example@127.0.0.1:1099", 1099, false},
      {"http://localhost:1099:1099", 1099, false},
      {"http://127.0.0.1:", 1099, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsOwnOrigin(c.origin, c.port), c.trusted) << c.origin << " at port " << c.port;
}

}  // namespace
}  // namespace lp::http
