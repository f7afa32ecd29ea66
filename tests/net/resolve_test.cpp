#include "net/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace lp::net {
namespace {

TEST(IsHostName, LabelsOfLettersDigitsAndInnerHyphensWithALastLabelNotAllDigits) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and 3 dots are 255 characters: one label of 61 less brings it to 253.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"proxy-1.example.com", true},
      {"EXAMPLE.Com", true},
      {"1e100.net", true},
      {"host.9a", true},
      {"123.example", true},
      {label63 + ".example", true},
      {longest, true},
      {longest + "c", false},  // 254 characters
      {std::string(64, 'a') + ".example", false},
      {"", false},
      {"1.2.3.4", false},  // an IPv4 literal is no name
      {"1.2.3.4.5", false},
      {"example.", false},  // an empty last label
      {".example", false},
      {"a..b", false},
      {"-lead.example", false},
      {"trail-.example", false},
      {"a b", false},
      {"under_score.example", false},
      {"127.0.0.1:80", false},
      {"::1", false},
      {"b\xc3\xbc\x63her.example", false},  // letters outside ASCII: written as punycode instead
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsHostName(name), valid) << name;
}

}  // namespace
}  // namespace lp::net
