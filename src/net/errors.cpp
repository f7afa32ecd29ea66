/*
 * Supplies the fixed texts for the connection layer's error codes.
 */
#include "net/errors.h"

#include "net/error_category.h"

namespace lp::net {
namespace {

// Order must follow Errc, since a code's text is found at its value less one: timeout is 4 and
// reads index 3.
constexpr const char* kMessages[] = {
    "EOF",                               // eof
    "unexpected EOF",                    // unexpected_eof
    "short buffer",                      // short_buffer
    "i/o timeout",                       // timeout
    "use of closed network connection",  // closed
};

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const TableCategory category("lp.net", kMessages);
  return category;
}

}  // namespace lp::net
