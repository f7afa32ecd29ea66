#include <gtest/gtest.h>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "fixtures.h"

namespace lp::config::test {
namespace {

struct RuleCase {
  std::string row;
  std::string pattern;  // empty: no expression
  bool block;
  std::int32_t errType = 0;  // 0: no rule error
  std::string errText = "";
};

using AbpRuleTest = ConfigTest;

TEST_F(AbpRuleTest, RowsConvertStepByStep) {
  const std::vector<RuleCase> cases = {
      {"||ads.example.com^", R"((.*\.)?ads\.example\.com^$)", true},
      {"@@||example.com", R"((.*\.)?example\.com$)", false},
      {".example.com", R"((.*\.)?example\.com$)", true},
      {"http://ads.example.com/banner", R"(ads\.example\.com$)", true},
      {"|ads.example.com|", R"(ads\.example\.com$)", true},
      {"*.example.com", R"(.*\.example\.com$)", true},
      {"ab|c.example.com", "ab$", true},
      {"localhost", "", true, 3, "unknown rule: 'localhost'"},
      {"@@", "", false, 3, "unknown rule: ''"},
      {"a@@b.example.com", R"(ab\.example\.com$)", true},
      {"@@https://a.example.com/x", R"(a\.example\.com$)", false},
      {"|localhost", "localhost$", true},  // an anchor needs no dot
      {"||", R"((.*\.)?$)", true},
      {"||a.b.c.", R"((.*\.)?a\.b\.c\.$)", true},  // only the leading anchor is cut
      {"..a.b", R"((.*\.)?\.a\.b$)", true},
      {"||a.com\r", "(.*\\.)?a\\.com\r$", true},
      {"||例え.jp", R"((.*\.)?例え\.jp$)", true},
      {"||\xff.jp", "(.*\\.)?\xef\xbf\xbd\\.jp$", true},  // a stray byte is one U+FFFD
      {"", "", false, 1, "ignore row: "},
      {"! comment", "", false, 1, "ignore row: ! comment"},
      {"[Adblock Plus 2.0]", "", false, 1, "ignore row: [Adblock Plus 2.0]"},
      {"/banner\\d+/", "", false, 1, "ignore row: /banner\\d+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    reset();
    const AbpRule r = parseAbpRule(c.row);
    EXPECT_EQ(r.block, c.block);
    EXPECT_TRUE(r.compileError.empty()) << r.compileError;
    if (c.errType) {
      ASSERT_TRUE(r.e.has_value());
      EXPECT_EQ(r.e->Type, c.errType);
      EXPECT_EQ(r.e->Error(), c.errText);
      EXPECT_EQ(r.re, nullptr);
      EXPECT_TRUE(mBlackPatterns.empty() && mWritePatterns.empty());
      continue;
    }
    ASSERT_FALSE(r.e.has_value()) << r.e->Msg;
    ASSERT_NE(r.re, nullptr);
    EXPECT_EQ(r.re->pattern(), c.pattern);
    EXPECT_EQ((c.block ? mBlackPatterns : mWritePatterns)[c.pattern], 1);
    EXPECT_TRUE((c.block ? mWritePatterns : mBlackPatterns).empty());
  }
  EXPECT_TRUE(lines_.empty());  // verbose is off: no conversion lines
}

TEST_F(AbpRuleTest, PatternThatDoesNotCompileIsCountedButYieldsNoExpression) {
  const AbpRule r = parseAbpRule("ads[.example.com");
  EXPECT_FALSE(r.e.has_value());
  EXPECT_EQ(r.re, nullptr);
  EXPECT_TRUE(r.compileError.starts_with("error parsing regexp: ")) << r.compileError;
  EXPECT_EQ(mBlackPatterns["ads[\\.example\\.com$"], 1);
}

TEST_F(AbpRuleTest, RuleFileListsConvertedRowsAndWarnsOnlyOnFaultyOnes) {
  const auto path = files_.write("rules.txt",
                                 "! comment\n[Adblock Plus 2.0]\n\n||ads.example.com^\n"
                                 "@@||ok.example.com\nlocalhost\nads[.example.com\n/re/\n");
  ASSERT_FALSE(loadPassThrough(path));
  ASSERT_EQ(reBlacks.size(), 1u);
  EXPECT_EQ(reBlacks[0]->pattern(), R"((.*\.)?ads\.example\.com^$)");
  ASSERT_EQ(reWrites.size(), 1u);
  EXPECT_EQ(reWrites[0]->pattern(), R"((.*\.)?ok\.example\.com$)");
  const auto warns = messages("WARN");
  ASSERT_EQ(warns.size(), 2u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(warns[0], "==> ABP unknown rule: 'localhost'");
  EXPECT_TRUE(warns[1].starts_with("==> ABP error parsing regexp: ")) << warns[1];
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(AbpRuleTest, CrLfRowsKeepTheirCarriageReturn) {
  const auto path = files_.write("crlf.txt", "||a.example.com\r\n@@||b.example.com\r\n");
  ASSERT_FALSE(loadPassThrough(path));
  ASSERT_EQ(reBlacks.size(), 1u);
  ASSERT_EQ(reWrites.size(), 1u);
  EXPECT_EQ(reBlacks[0]->pattern(), "(.*\\.)?a\\.example\\.com\r$");
  EXPECT_EQ(reWrites[0]->pattern(), "(.*\\.)?b\\.example\\.com\r$");
  EXPECT_TRUE(re2::RE2::FullMatch("x.a.example.com\r", *reBlacks[0]));
  EXPECT_FALSE(re2::RE2::FullMatch("x.a.example.com", *reBlacks[0]));
}

TEST_F(AbpRuleTest, DuplicatesAreListedAgainUnlessVerbose) {
  struct Case {
    bool verbose;
    std::string rule;
    std::size_t listed;
    int count;
    std::vector<std::string> warns;
  };
  const std::string black = R"((.*\.)?ads\.example\.com$)";
  const std::vector<Case> cases = {
      {false, "||ads.example.com", 2, 2, {}},
      {true, "||ads.example.com", 1, 1, {"==> ABP black: regexp '" + black + "' already handled"}},
      {true,
       "@@||ads.example.com",
       1,
       1,
       {"==> ABP write: regexp '" + black + "' already handled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + (c.verbose ? " verbose" : ""));
    reset();
    lines_.clear();
    setVerbose(c.verbose);
    const auto path = files_.write("dup.txt", c.rule + "\n" + c.rule + "\n");
    ASSERT_FALSE(loadPassThrough(path));
    const bool block = !c.rule.starts_with("@@");
    EXPECT_EQ((block ? reBlacks : reWrites).size(), c.listed);
    EXPECT_EQ((block ? mBlackPatterns : mWritePatterns)[black], c.count);
    EXPECT_EQ(messages("WARN"), c.warns);
    // Verbose logs each conversion, the duplicate included.
    const std::string convert =
        "==> ABP rule convert: blocked: " + std::string(block ? "true" : "false") +
        ",'ads.example.com' -> '" + black + "'";
    const std::vector<std::string> debug =
        c.verbose ? std::vector<std::string>{convert, convert} : std::vector<std::string>{};
    EXPECT_EQ(messages("DEBU"), debug);
  }
}

TEST_F(AbpRuleTest, MitmHookBuildsPortSetsAndLoadsRulesOnlyWhenAskedTo) {
  const auto rules = files_.write("rules.txt", "||ads.example.com^\n");
  struct Case {
    std::string name;
    std::string yaml;
    bool ok;
    std::size_t listed;
  };
  const std::string ports = "tcp_ports: ['80', '8080', '80']\nssl_ports: ['443']\n";
  const std::vector<Case> cases = {
      {"enabled, no check",
       "enable: true\n" + ports + "passthrough: {check: false, file: " + files_.missing() + "}",
       true, 0},
      {"check, not enabled",
       "enable: false\n" + ports + "passthrough: {check: true, file: " + files_.missing() + "}",
       true, 0},
      {"enabled and check",
       "enable: true\n" + ports + "passthrough: {check: true, file: " + rules + "}", true, 1},
      {"rule file missing",
       "enable: true\n" + ports + "passthrough: {check: true, file: " + files_.missing() + "}",
       false, 0},
      {"not a mapping", "[1, 2]", false, 0},
      {"bad member", "enable: true\ntcp_ports: 80", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Mitm m;
    m.Http = "kept";
    m.TcpPortsSet = {"1"};
    const DecodeError err = m.UnmarshalYAML(YAML::Load(c.yaml));
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.text;
    EXPECT_EQ(reBlacks.size(), c.listed);
    if (!c.ok) {
      EXPECT_EQ(m.Http, "kept");
      EXPECT_EQ(m.TcpPortsSet, (std::unordered_set<std::string>{"1"}));
      continue;
    }
    EXPECT_EQ(m.Http, "");  // decoded afresh, not merged
    EXPECT_EQ(m.TcpPorts, (std::vector<std::string>{"80", "8080", "80"}));
    EXPECT_EQ(m.TcpPortsSet, (std::unordered_set<std::string>{"80", "8080"}));
    EXPECT_EQ(m.SslPortsSet, (std::unordered_set<std::string>{"443"}));
  }
}

TEST_F(AbpRuleTest, MissingRuleFileFailsWithTheFileSystemError) {
  const DecodeError err = loadPassThrough(files_.missing());
  EXPECT_EQ(err.code, std::errc::no_such_file_or_directory);
  EXPECT_NE(err.text.find(files_.missing()), std::string::npos) << err.text;
}

}  // namespace
}  // namespace lp::config::test
