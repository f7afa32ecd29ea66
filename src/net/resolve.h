// Host-and-port text to endpoints: "1.2.3.4:80", "[::1]:80", "name:80", ":80" (all interfaces).
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "net/stream_conn.h"

namespace lp::net {

struct HostPort {
  std::string host;  // without brackets
  unsigned short port = 0;
};

// Splits host-and-port text; fails on a missing colon, a bad bracket or a port outside 0..65535.
std::error_code SplitHostPort(std::string_view text, HostPort& out);

// Whether name is a host name by RFC 1123: dot-separated labels of 1 to 63 letters, digits and
// hyphens, none starting or ending with a hyphen, at most 253 characters in all, and a last label
// that is not all digits (so "1.2.3.4.5" is none).
bool IsHostName(std::string_view name);

template <class Protocol>
struct Resolved {
  std::vector<typename Protocol::endpoint> endpoints;
  std::error_code ec;
};

// Resolves text to endpoints (IP literals without asking the resolver). `passive` resolves an
// empty host to the wildcard address, for listening.
awaitable<Resolved<asio::ip::tcp>> ResolveTcp(std::string text, bool passive);
awaitable<Resolved<asio::ip::udp>> ResolveUdp(std::string text, bool passive);

// The address a run's listeners bind, TCP and UDP alike, for host-and-port text (an empty host is
// every interface). A host name is looked up on the calling thread, which waits as long as the
// system's resolver takes (its own timeouts bound the wait); IP literals answer at once. So never
// call it on the io thread, nor while holding a lock that another request waits for.
struct ListenAddress {
  asio::ip::tcp::endpoint endpoint;
  std::error_code ec;
};
ListenAddress ResolveListen(const std::string& text);

}  // namespace lp::net
