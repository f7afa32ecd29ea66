/*
 * Checks how filter rows become RE2 expressions, how rule files are loaded and how the Mitm YAML
 * hook triggers that loading. parseAbpRule turns one row into an expression and counts it in
 * mBlackPatterns or mWritePatterns; loadPassThrough does this for a whole file and fills reBlacks
 * and reWrites. These containers outlive a single call, so loops that check sizes or counts call
 * reset() before each row. Warnings and debug lines are read back from the captured log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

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
  // In the table, 1 goes with rows that are skipped on purpose, such as comments, and 3 with rows
  // that cannot be read as a rule.
  std::int32_t errType = 0;  // 0: no rule error
  std::string errText = "";
};

using AbpRuleTest = ConfigTest;

TEST_F(AbpRuleTest, RowsConvertStepByStep) {
  // Take "||a^b.com": the leading "||" becomes an optional subdomain prefix, "^" becomes the
  // separator group, the dot is escaped and "$" is appended. A scheme and a path are cut off, and
  // so is everything from an inner "|" on. Only a leading "@@" makes an exception; inside a row it
  // is dropped and the row still blocks.
  const std::vector<RuleCase> cases = {
      {"||ads.example.com^", R"((.*\.)?ads\.example\.com(?:[^0-9A-Za-z_.%-]|$)$)", true},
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
      {"||a.com\r", R"((.*\.)?a\.com$)", true},  // the CR of a CR LF line end is dropped
      {"\r", "", false, 1, "ignore row: "},
      {"||a+b?(c)[d]{2}$e\\f.com", R"((.*\.)?a\+b\?\(c\)\[d\]\{2\}\$e\\f\.com$)", true},
      {"||a^b.com", R"((.*\.)?a(?:[^0-9A-Za-z_.%-]|$)b\.com$)", true},
      {"||a\tb.com", R"((.*\.)?a\x09b\.com$)", true},
      {"||a-b_c.com", R"((.*\.)?a\-b_c\.com$)", true},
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
      // A row that gives no expression must leave no trace in either map.
      EXPECT_TRUE(mBlackPatterns.empty() && mWritePatterns.empty());
      continue;
    }
    // The message is read only when the assertion fails, which is just when r.e holds a value.
    ASSERT_FALSE(r.e.has_value()) << r.e->Msg;
    ASSERT_NE(r.re, nullptr);
    EXPECT_EQ(r.re->pattern(), c.pattern);
    // Indexing a missing key inserts a 0, so a pattern that was not counted shows up as a mismatch
    // with 1. The insertion goes into the expected map and cannot disturb the emptiness check on
    // the other one.
    EXPECT_EQ((c.block ? mBlackPatterns : mWritePatterns)[c.pattern], 1);
    EXPECT_TRUE((c.block ? mWritePatterns : mBlackPatterns).empty());
  }
  EXPECT_TRUE(lines().empty());  // verbose is off: no conversion lines
}

// What a rule names, matched against whole host names.
TEST_F(AbpRuleTest, ExpressionsMatchWhatTheRuleNames) {
  struct Case {
    std::string row;
    std::vector<std::string> match;
    std::vector<std::string> miss;
  };
  // "^" stands for one character other than a letter, digit, "_", ".", "%" or "-", or for the end
  // of the host. So "||a^b.example.com" takes "a:b" but neither "a.b" nor "ab". The optional
  // prefix must end in a dot, which keeps "badads.example.com" out while "x.ads.example.com"
  // matches.
  const std::vector<Case> cases = {
      {"||ads.example.com^",
       {"ads.example.com", "x.ads.example.com", "a.b.ads.example.com"},
       {"badads.example.com", "ads.example.com.evil", "ads.example.comx", "ads.example.co"}},
      {"||ads.example.com", {"ads.example.com", "x.ads.example.com"}, {"badads.example.com"}},
      {".example.com", {"example.com", "a.example.com"}, {"badexample.com"}},
      {"|ads.example.com|", {"ads.example.com"}, {"x.ads.example.com"}},
      {"*.example.com", {"a.example.com", "a.b.example.com"}, {"example.com"}},
      {"||a^b.example.com", {"a:b.example.com"}, {"ab.example.com", "a.b.example.com"}},
      // Characters that mean something to the engine stand for themselves.
      {"ads[.example.com", {"ads[.example.com"}, {"adsx.example.com"}},
      {"||a+.example.com", {"a+.example.com"}, {"aa.example.com"}},
      {"||a?.example.com", {"a?.example.com"}, {".example.com", "a.example.com"}},
      {"||(a).example.com", {"(a).example.com"}, {"a.example.com"}},
      // A CR LF line end changes nothing.
      {"||ads.example.com^\r", {"ads.example.com", "x.ads.example.com"}, {"badads.example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // No reset is needed here, because only the returned expression is used and not the counts.
    const AbpRule r = parseAbpRule(c.row);
    ASSERT_FALSE(r.e.has_value()) << r.e->Msg;
    ASSERT_NE(r.re, nullptr) << r.compileError;
    // FullMatch ties the expression to both ends of the host. That is why "|ads.example.com|"
    // misses "x.ads.example.com" although its expression has no start anchor.
    for (const auto& host : c.match) EXPECT_TRUE(re2::RE2::FullMatch(host, *r.re)) << host;
    for (const auto& host : c.miss) EXPECT_FALSE(re2::RE2::FullMatch(host, *r.re)) << host;
  }
}

TEST_F(AbpRuleTest, RuleFileListsConvertedRowsAndWarnsOnlyOnFaultyOnes) {
  // "||a." is 4 bytes, and 4096 - 3 = 4093 more make 4097, one byte over the limit.
  const std::string tooLong = "||a." + std::string(kMaxAbpRowLen - 3, 'b');
  const auto path = files_.write("rules.txt",
                                 "! comment\n[Adblock Plus 2.0]\n\n||ads.example.com^\n"
                                 "@@||ok.example.com\nlocalhost\n" +
                                     tooLong + "\n/re/\n");
  // A faulty row is warned about and skipped; it does not make the whole load fail.
  ASSERT_FALSE(loadPassThrough(path));
  ASSERT_EQ(reBlacks.size(), 1u);
  EXPECT_EQ(reBlacks[0]->pattern(), R"((.*\.)?ads\.example\.com(?:[^0-9A-Za-z_.%-]|$)$)");
  ASSERT_EQ(reWrites.size(), 1u);
  EXPECT_EQ(reWrites[0]->pattern(), R"((.*\.)?ok\.example\.com$)");
  const auto warns = messages("WARN");
  ASSERT_EQ(warns.size(), 2u) << ::testing::PrintToString(lines());
  EXPECT_EQ(warns[0], "==> ABP unknown rule: 'localhost'");
  EXPECT_EQ(warns[1], "==> ABP rule too long: 4097 bytes (at most 4096)");
  // The comment, the header, the empty row and the "/re/" row are passed over without any log
  // line.
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AbpRuleTest, CrLfFileGivesTheSameExpressionsAsLf) {
  const auto path =
      files_.write("crlf.txt", "! comment\r\n\r\n||a.example.com^\r\n@@||b.example.com\r\n");
  ASSERT_FALSE(loadPassThrough(path));
  ASSERT_EQ(reBlacks.size(), 1u);
  ASSERT_EQ(reWrites.size(), 1u);
  EXPECT_EQ(reBlacks[0]->pattern(), R"((.*\.)?a\.example\.com(?:[^0-9A-Za-z_.%-]|$)$)");
  EXPECT_EQ(reWrites[0]->pattern(), R"((.*\.)?b\.example\.com$)");
  // A carriage return left in the row would end up in the expression, and no real host name would
  // match it.
  EXPECT_TRUE(re2::RE2::FullMatch("x.a.example.com", *reBlacks[0]));
  EXPECT_TRUE(re2::RE2::FullMatch("b.example.com", *reWrites[0]));
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());  // the blank CR row is no rule
}

// A row of a long run of "*" made the engine print thousands of lines past the log and spend long
// in compiling. Up to the bound a row converts; past it, it is refused with one warning; the
// engine writes nothing to standard error either way.
TEST_F(AbpRuleTest, HostileRowsAreBoundedAndQuiet) {
  struct Case {
    std::string name;
    std::string row;
    bool converts;
  };
  const std::string head = "||a.";
  // The head is 4 bytes, so 4092 stars reach exactly 4096 and still convert, while 4 + 4096
  // separators make 4100 and are refused. The last row is 4097 bytes with its CR yet converts, so
  // the CR must be dropped before the length is measured.
  const std::vector<Case> cases = {
      {"stars at the bound", head + std::string(kMaxAbpRowLen - head.size(), '*'), true},
      {"stars past the bound", head + std::string(100'000, '*'), false},
      {"separators past the bound", head + std::string(kMaxAbpRowLen, '^'), false},
      {"CR after a row at the bound", head + std::string(kMaxAbpRowLen - head.size(), 'b') + "\r",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    log_->Clear();
    const auto path = files_.write("hostile.txt", c.row + "\n");
#ifndef _WIN32
    // The engine's own messages bypass the log, so descriptor 2 itself is pointed at a file during
    // the load. Flushing first keeps text buffered earlier out of that file.
    const auto errPath = files_.write("stderr.txt", "");
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(errFd, 2);
#endif
    // The result is only stored here. An ASSERT at this point could return early and leave
    // standard error redirected for the tests that follow.
    const DecodeError err = loadPassThrough(path);
#ifndef _WIN32
    // Flush before restoring, so that anything still buffered lands in the file and is counted by
    // the size check.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(errFd);
    EXPECT_EQ(std::filesystem::file_size(errPath), 0u);
#endif
    ASSERT_FALSE(err) << err.text;
    // A refused row leaves the list empty, but the load itself still succeeds.
    EXPECT_EQ(reBlacks.size(), c.converts ? 1u : 0u);
    const auto warns = messages("WARN");
    if (c.converts) {
      EXPECT_TRUE(warns.empty()) << ::testing::PrintToString(warns);
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_TRUE(warns[0].starts_with("==> ABP rule too long: ")) << warns[0];
      EXPECT_TRUE(mBlackPatterns.empty());
    }
  }
}

TEST_F(AbpRuleTest, DuplicatesAreListedAgainUnlessVerbose) {
  struct Case {
    bool verbose;
    std::string rule;
    std::size_t listed;
    int count;
    std::vector<std::string> warns;
  };
  // One expression serves the blocking and the exception rows, since "@@" only chooses the list
  // and is not part of the pattern.
  const std::string black = R"((.*\.)?ads\.example\.com$)";
  // The same rule is written twice. Without verbose both copies are listed and the count reaches
  // 2; with verbose the second copy is warned about and changes neither the list nor the count.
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
    log_->Clear();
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
    // The logged source is the row without its "@@" and "||" marks. Two equal lines are expected
    // because the conversion is logged before the duplicate is turned away.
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
  // The repeated '80' shows the difference between the two forms: the list keeps all three
  // entries, the set holds two.
  const std::string ports = "tcp_ports: ['80', '8080', '80']\nssl_ports: ['443']\n";
  // The first two rows name a file that does not exist and must still succeed, which proves the
  // rule file is not opened unless both enable and check are true. The fourth row sets both and
  // fails on the same path.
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
    // Values set beforehand tell the outcomes apart: a failed decode must leave them as they are,
    // a successful one must replace them.
    m.Http = "kept";
    m.TcpPortsSet = {"1"};
    const DecodeError err = m.UnmarshalYAML(YAML::Load(c.yaml));
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.text;
    EXPECT_EQ(reBlacks.size(), c.listed);
    // This also covers the missing rule file, where the ports themselves are valid. The object may
    // therefore change only once the rules have loaded.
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
  // The caller gets the system's error code to test against, and the text names the path so that
  // the message is useful on its own.
  EXPECT_EQ(err.code, std::errc::no_such_file_or_directory);
  EXPECT_NE(err.text.find(files_.missing()), std::string::npos) << err.text;
}

}  // namespace
}  // namespace lp::config::test
