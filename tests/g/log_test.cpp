#include "g/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lp::log {
namespace {

TEST(LogLine, Layout) {
  struct Case {
    Level level;
    std::string message;
    std::string want;
  };
  const std::string ts = "2026/12/15 03:22:36";
  const std::string caller = "〔tcp.cpp:57, ss.relay()〕";
  const std::vector<Case> cases = {
      {Level::info, "abc",
       "\x1b[36mINFO\x1b[0m[" + ts + "]" + caller + " abc" + std::string(41, ' ') + " \n"},
      {Level::error, "x\n",
       "\x1b[31mERRO\x1b[0m[" + ts + "]" + caller + " x" + std::string(43, ' ') + " \n"},
      {Level::warn, "x\n\n",
       "\x1b[33mWARN\x1b[0m[" + ts + "]" + caller + " x\n" + std::string(42, ' ') + " \n"},
      // Three Chinese characters count as three, not nine bytes.
      {Level::debug, "停止成",
       "\x1b[37mDEBU\x1b[0m[" + ts + "]" + caller + " 停止成" + std::string(41, ' ') + " \n"},
      {Level::fatal, std::string(50, 'm'),
       "\x1b[31mFATA\x1b[0m[" + ts + "]" + caller + " " + std::string(50, 'm') + " \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layoutLine(c.level, ts, caller, c.message), c.want) << c.message;
}

TEST(LogLine, CallerTextNamesFileModuleAndFunction) {
  const auto here = SourceLoc::current();
  EXPECT_EQ(callerText(here), "〔log_test.cpp:" + std::to_string(here.line) + ", g.TestBody()〕");
}

TEST(LogLine, OutsideTextIsEscapedButFormatIsNot) {
  std::vector<std::string> lines;
  setSink([&](std::string_view l) { lines.emplace_back(l); });
  Info("tgt:{} n={}", std::string("\x1b[2Jevil\n"), 5);
  setSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" tgt:\\x1b[2Jevil\\x0a n=5"), std::string::npos) << lines[0];
}

TEST(LogLine, EscapesWhatCouldDriveATerminalOrReorderTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      // C0 controls and DEL.
      {"a\x1b[2J\x7f", "a\\x1b[2J\\x7f"},
      // C1 controls as code points: U+009B is a CSI to some terminals, U+0085 a line end.
      {"\xc2\x9b[6n\xc2\x85\xc2\x80\xc2\x9f", "\\u009b[6n\\u0085\\u0080\\u009f"},
      // Bytes that are not UTF-8: lone C1 bytes, a cut sequence, an overlong form, a surrogate.
      {"x\x9b[6n\x80\xff", "x\\x9b[6n\\x80\\xff"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // Line and paragraph separators and every bidirectional control.
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"moc.\xe2\x80\xaeXYZ", "moc.\\u202eXYZ"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Text is kept as it is, next to the escaped ranges too.
      {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5",
       "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"},
      {"\\x1b", "\\x1b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControls(in), want) << want;
}

TEST(LogLine, UrlsLoseTheirCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://portal.example/logout", "https://portal.example/logout"},
      {"https://bob:s3cret@portal.example:8443/logout?token=abc&x=1#frag",
       "https://***@portal.example:8443/logout?token=***&x=***#***"},
      {"http://a@b@host?x", "http://***@host?***"},
      {"http://host/p?t=&&u;v=w", "http://host/p?t=***&&***;v=***"},
      {"http://host?", "http://host?"},
      {"http://host/p#", "http://host/p#"},
      // Not a URL the notice can use: masked all the same.
      {"user:pw@host/x?k=v", "***@host/x?k=***"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskUrl(in), want) << in;
}

TEST(LogLine, ThresholdHidesDebug) {
  std::vector<std::string> lines;
  setSink([&](std::string_view l) { lines.emplace_back(l); });
  setLevel(Level::info);
  Debug("hidden");
  setLevel(Level::debug);
  Debug("shown");
  setLevel(Level::info);
  setSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("shown"), std::string::npos);
}

}  // namespace
}  // namespace lp::log
