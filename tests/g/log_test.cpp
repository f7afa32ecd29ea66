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
      {Level::info, "abc", "\x1b[36mINFO\x1b[0m[" + ts + "]" + caller + " abc" + std::string(41, ' ') + " \n"},
      {Level::error, "x\n", "\x1b[31mERRO\x1b[0m[" + ts + "]" + caller + " x" + std::string(43, ' ') + " \n"},
      {Level::warn, "x\n\n", "\x1b[33mWARN\x1b[0m[" + ts + "]" + caller + " x\n" + std::string(42, ' ') + " \n"},
      // Three Chinese characters count as three, not nine bytes.
      {Level::debug, "停止成", "\x1b[37mDEBU\x1b[0m[" + ts + "]" + caller + " 停止成" + std::string(41, ' ') + " \n"},
      {Level::fatal, std::string(50, 'm'), "\x1b[31mFATA\x1b[0m[" + ts + "]" + caller + " " + std::string(50, 'm') + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(layoutLine(c.level, ts, caller, c.message), c.want) << c.message;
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
  EXPECT_EQ(escapeControls("a\x7f\xc2\x9b" "b\xc3\xa9"), "a\\x7f\\u009bb\xc3\xa9");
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
