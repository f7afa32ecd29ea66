// The text of an error as the program writes it: on the console, into replies and into log files.
#pragma once

#include <string>
#include <system_error>

namespace lp::net {

// UTF-8 on every system. On Windows, system and socket errors read as the system words them, in
// its language: the categories of Asio and of the C++ library answer in the ANSI code page (GBK on
// a Chinese system) or not at all, so their codes are looked up through the wide call instead; a
// code the system has no text for reads "error <code>". Other errors answer with their own text.
std::string errorText(const std::error_code& ec);

}  // namespace lp::net
