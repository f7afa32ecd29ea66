// Tagging of target addresses with the user's identity: the sealed partner token when there is
// one, else the plain user id, else nothing. A tag raises the type byte by 10 and follows the port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "socks/socks.h"

namespace lp::ss {

// The key text that seals partner tokens: the configured one, else the built-in default.
std::string SdkCryptKeyText();

socks::Addr TargetAppendUid(socks::Addr tgt);
// Type + 10, then the 8 bytes of uid, least significant first.
socks::Addr SocksAppendUid(socks::Addr addr, std::uint64_t uid);
// Type + 10, then 01, the sealed token's length (2 bytes, big-endian) and the sealed token.
// A token that cannot be sealed leaves the address untagged. The first form derives the sealing
// key from SdkCryptKeyText(); the second takes it derived already.
socks::Addr SocksAppendToken(socks::Addr addr, std::string_view token);
socks::Addr SocksAppendToken(socks::Addr addr, std::string_view token,
                             std::span<const std::byte, 16> key);

}  // namespace lp::ss
