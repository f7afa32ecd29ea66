/*
 * Runs ParseFlags over a table of argument lists and checks the usage text. Each row is parsed on
 * its own, and the failure mark and error text are compared for every row. The parsed values are
 * compared only where the row is expected to succeed. The usage test pins the standard error text
 * exactly but only fragments of the standard output text.
 */
#include "cmds/windows/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace lp::cmds {
namespace {

// A failed row may have an empty error, as "-help" does, so failed and error are checked
// separately. The port is 64 bits wide and is not range-checked while parsing: -1 and 70000 both
// come through.
struct Case {
  std::vector<std::string> args;
  bool help, verbose;
  std::int64_t port;
  bool failed;
  std::string error;
};

TEST(Flags, Parsing) {
  // Integers follow their prefix: 0x10 gives 16 and 070 is octal, 7 * 8 = 56. A single underscore
  // between digits is skipped, a double one is a parse error.
  const Case cases[] = {
      {{}, false, false, 1099, false, ""},
      {{"-v"}, false, true, 1099, false, ""},
      {{"--v", "-p", "5000"}, false, true, 5000, false, ""},
      {{"-p=5000", "-h"}, true, false, 5000, false, ""},
      {{"--p=0x10"}, false, false, 16, false, ""},
      {{"-p", "070"}, false, false, 56, false, ""},
      {{"-p", "1_000"}, false, false, 1000, false, ""},
      {{"-p", "-1"}, false, false, -1, false, ""},
      {{"-p", "70000"}, false, false, 70000, false, ""},
      {{"-v=false", "-h=1"}, true, false, 1099, false, ""},
      {{"run", "-v"}, false, false, 1099, false, ""},  // stops at the first word that is no flag
      {{"-v", "--", "-h"}, false, true, 1099, false, ""},
      {{"-x"}, false, false, 1099, true, "flag provided but not defined: -x"},
      {{"-help"}, false, false, 1099, true, ""},
      {{"--help"}, false, false, 1099, true, ""},
      {{"-p"}, false, false, 1099, true, "flag needs an argument: -p"},
      {{"-p", "abc"}, false, false, 1099, true, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p", "1__0"}, false, false, 1099, true, "invalid value \"1__0\" for flag -p: parse error"},
      {{"-p", "99999999999999999999"},
       false,
       false,
       1099,
       true,
       "invalid value \"99999999999999999999\" for flag -p: value out of range"},
      {{"-v=maybe"},
       false,
       false,
       1099,
       true,
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, false, false, 1099, true, "bad flag syntax: ---v"},
  };
  for (const auto& c : cases) {
    const auto r = ParseFlags(c.args);
    // Rows that share a first argument share a label, so a failure under "-p" must be told apart
    // by its values.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.failed, c.failed) << label;
    EXPECT_EQ(r.error, c.error) << label;
    // The 1099 in failed rows is only filler and is never compared.
    if (!c.failed) {
      EXPECT_EQ(r.flags.help, c.help) << label;
      EXPECT_EQ(r.flags.verbose, c.verbose) << label;
      EXPECT_EQ(r.flags.port, c.port) << label;
    }
  }
}

TEST(Flags, UsageText) {
  EXPECT_EQ(UsageStderr("./localproxy"),
            "Usage of ./localproxy:\n"
            "  -h\tShow help\n"
            "  -p int\n"
            "    \tlistening port (default 1099)\n"
            "  -v\tVerbose mode\n");
  const std::string out = UsageStdout();
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(out.rfind("\n==> ", 0), 0u);
  // The expected text is built from the same GitCommit and BuiltTime, so it holds whatever their
  // values are.
  EXPECT_NE(out.find(std::string(", git commit version: ") + GitCommit +
                     ", built time: " + BuiltTime + ".\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lp::cmds
