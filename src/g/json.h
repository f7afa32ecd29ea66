// Small JSON writing helpers for the system's compact records: texts are escaped as the peers
// expect ("<", ">", "&", U+2028 and U+2029 as \u escapes; invalid UTF-8 as \ufffd).
#pragma once

#include <string>
#include <string_view>

namespace lp::g {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

// The same quoted form for a console line, where DEL, the C1 controls and the bidirectional
// controls are written as \u escapes too, and a byte that is not valid UTF-8 as \x and two hex
// digits: nothing in the text can drive a terminal or reorder what a person reads.
std::string ConsoleJsonString(std::string_view s);

}  // namespace lp::g
