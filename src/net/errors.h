// Error values of the connection layer: end of stream and the other platform errors whose texts
// the rest of the system shows or compares against.
#pragma once

#include <system_error>

namespace lp::net {

enum class Errc {
  eof = 1,         // "EOF": the stream ended before the first byte asked for
  unexpected_eof,  // "unexpected EOF": the stream ended inside an exact read
  short_buffer,    // "short buffer"
  timeout,         // "i/o timeout": the connection was cut (its deadline set to now)
  closed,          // "use of closed network connection"
};

}  // namespace lp::net

namespace std {
template <>
struct is_error_code_enum<lp::net::Errc> : true_type {};
}  // namespace std

namespace lp::net {

const std::error_category& errorCategory() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

inline bool isTimeout(const std::error_code& ec) noexcept { return ec == Errc::timeout; }

}  // namespace lp::net
