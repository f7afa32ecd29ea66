// Names the running test in test::run's deadline message. Linked into every test executable as an
// object, so the registration below runs before main.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"

namespace {

std::string currentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "(outside any test)";
  return std::string(info->test_suite_name()) + "." + info->name();
}

[[maybe_unused]] const bool registered = (lp::test::testNamer = &currentTest, true);

}  // namespace
