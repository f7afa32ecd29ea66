// HKDF (RFC 5869) over SHA-1, which makes the AEAD family's subkeys. Any thread may call it.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

namespace lp::aead {

// Fills outkey (its length is the output length, at most 255 * 20 bytes); a salt not given is
// 20 zero bytes.
std::error_code hkdfSHA1(std::span<const std::byte> secret, std::span<const std::byte> salt,
                         std::span<const std::byte> info, std::span<std::byte> outkey);

}  // namespace lp::aead
