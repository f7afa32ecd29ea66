// The AEAD family's own errors: the datagram too short to open, the two authentication failures
// (one text per primitive), and the key size the family's constructors want.
#pragma once

#include <cstddef>
#include <system_error>

namespace lp::aead {

enum class Errc {
  short_packet = 1,  // "short packet"
  gcm_auth,          // "cipher: message authentication failed"
  chacha_auth,       // "chacha20poly1305: message authentication failed"
};

const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace lp::aead

namespace std {
template <>
struct is_error_code_enum<lp::aead::Errc> : true_type {};
}  // namespace std

namespace lp::aead {

// A datagram too short to hold a salt and a tag.
inline const std::error_code ErrShortPacket = make_error_code(Errc::short_packet);

// "key size error: need N bytes"; the value is N. Distinct from streamcipher's.
const std::error_category& keySizeCategory() noexcept;
inline std::error_code KeySizeError(std::size_t need) noexcept {
  return {static_cast<int>(need), keySizeCategory()};
}

}  // namespace lp::aead
