// The command line: -h, -v and -p, written with one or two dashes; -p takes its value as the next
// word or after "="; a boolean alone means true; parsing stops at the first word that is not a
// flag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lp::cmds {

struct Flags {
  bool help = false;
  bool verbose = false;
  std::int64_t port = 1099;
};

struct ParseResult {
  Flags flags;
  bool failed = false;  // exit code 2 after `error` (when not empty) and the usage text
  std::string error;    // the parser's error line, without its line end
};

ParseResult ParseFlags(std::span<const std::string> args);

// The usage text: its first two pieces go to standard error, the build line to standard output.
std::string UsageStderr(std::string_view program);
std::string UsageStdout();

extern const char* const GitCommit;
extern const char* const BuiltTime;

}  // namespace lp::cmds
