/*
 * Supplies the family's two error categories, one taking its text from a table and the other
 * building it around the code's number.
 */
#include "aead/errors.h"

#include <iterator>

#include "net/error_category.h"

namespace lp::aead {
namespace {

constexpr const char* kMessages[] = {
    "short packet",
    "cipher: message authentication failed",
    "chacha20poly1305: message authentication failed",
};
// Codes start at 1, so the last one, 3, equals the count.
static_assert(std::size(kMessages) == static_cast<std::size_t>(Errc::chacha_auth),
              "one message for each code");

}  // namespace

const std::error_category& errorCategory() noexcept {
  // Made on the first call, because ErrShortPacket needs it during static initialisation.
  static const net::TableCategory category("lp.aead", kMessages);
  return category;
}

const std::error_category& keySizeCategory() noexcept {
  static const net::NumberCategory category("lp.aead.keysize", "key size error: need ", " bytes");
  return category;
}

}  // namespace lp::aead
