// Address texts shared by the SOCKS codec and the connection log.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace lp::net {

// An IPv6 address as RFC 5952 writes it: lower-case hex without leading zeros, the first of the
// longest runs of two or more zero groups as "::". An IPv4-mapped address gets no dotted tail
// here; callers that print those in dotted form check for them first.
std::string ipv6Text(std::span<const std::byte, 16> ip);

}  // namespace lp::net
