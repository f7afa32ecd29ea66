// Names of parameterised cases that a person can read in the test list: the parameter's own name.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <type_traits>

namespace lp::test {

// INSTANTIATE_TEST_SUITE_P(..., ByName()): a case is named by its parameter's `name` member, a
// text parameter by the text itself, and anything else as PrintTo prints it; characters that a
// test name cannot hold become '_'.
struct ByName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    std::string n;
    if constexpr (requires { info.param.name; }) {
      n = std::string(std::string_view(info.param.name));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      n = std::string(std::string_view(info.param));
    } else {
      n = ::testing::PrintToString(info.param);
    }
    for (auto& c : n)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n.empty() ? std::to_string(info.index) : n;
  }
};

}  // namespace lp::test
