// Small JSON writing helpers for the system's compact records: texts are escaped as the peers
// expect ("<", ">", "&", U+2028 and U+2029 as \u escapes; invalid UTF-8 as \ufffd).
#pragma once

#include <string>
#include <string_view>

namespace lp::g {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

}  // namespace lp::g
