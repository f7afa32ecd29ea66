/*
 * Turns host-and-port text into socket endpoints. SplitHostPort runs first on every resolving
 * path, so malformed text fails before any lookup. An empty host then gets a fixed address, an IP
 * literal is parsed directly, and only what remains goes to the system's resolver. ResolveTcp and
 * ResolveUdp share one coroutine and can return several endpoints, while ResolveListen blocks and
 * keeps one. IsHostName is a separate syntax check that does no lookup.
 */
#include "net/resolve.h"

#include <algorithm>
#include <charconv>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "net/asio.h"

namespace lp::net {

std::error_code SplitHostPort(std::string_view text, HostPort& out) {
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  // The last colon marks the port. In "[::1]:80" that is the one after the bracket; the
  // unbracketed "::1:80" leaves the host "::1", which the test for stray colons refuses.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here because its last character is "[" as well, so size() - 2 below cannot
    // wrap.
    if (host.back() != ']') return invalid;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return invalid;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // end must reach the end of the text, or "80x" would pass as 80. The range test comes before the
  // narrowing cast, and out is written only after every check has passed.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return invalid;
  out.host = std::string(host);
  out.port = static_cast<unsigned short>(value);
  return {};
}

bool IsHostName(std::string_view name) {
  constexpr std::size_t kMaxName = 253;
  constexpr std::size_t kMaxLabel = 63;
  if (name.empty() || name.size() > kMaxName) return false;
  const auto letterOrDigit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  bool lastAllDigits = false;
  // The bound is inclusive so that a trailing dot is refused: for "a." start becomes 2, equal to
  // the size, and the label found there is empty.
  for (std::size_t start = 0; start <= name.size();) {
    const auto dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    lastAllDigits = true;
    for (char c : label) {
      if (!letterOrDigit(c) && c != '-') return false;
      if (c < '0' || c > '9') lastAllDigits = false;
    }
    start = dot + 1;
  }
  return !lastAllDigits;
}

namespace {

template <class Protocol>
awaitable<Resolved<Protocol>> resolve(std::string text, bool passive) {
  Resolved<Protocol> r;
  HostPort hp;
  if ((r.ec = SplitHostPort(text, hp))) co_return r;
  if (hp.host.empty()) {
    r.endpoints.emplace_back(passive ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::loopback()),
                             hp.port);
    co_return r;
  }
  std::error_code ec;
  // A failure here only means that the host is not a literal, so it goes to a local ec and not
  // into the result.
  auto addr = asio::ip::make_address(hp.host, ec);
  if (!ec) {
    r.endpoints.emplace_back(addr, hp.port);
    co_return r;
  }
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(
      hp.host, std::to_string(hp.port),
      passive ? Protocol::resolver::passive : typename Protocol::resolver::flags(), useTuple);
  if (rec) {
    r.ec = rec;
    co_return r;
  }
  for (const auto& e : results) r.endpoints.push_back(e.endpoint());
  // A lookup that succeeds with no entries becomes an error, so a clear ec means there is at least
  // one endpoint.
  if (r.endpoints.empty()) r.ec = asio::error::host_not_found;
  co_return r;
}

}  // namespace

awaitable<Resolved<asio::ip::tcp>> ResolveTcp(std::string text, bool passive) {
  co_return co_await resolve<asio::ip::tcp>(std::move(text), passive);
}

awaitable<Resolved<asio::ip::udp>> ResolveUdp(std::string text, bool passive) {
  co_return co_await resolve<asio::ip::udp>(std::move(text), passive);
}

ListenAddress ResolveListen(const std::string& text) {
  ListenAddress r;
  HostPort hp;
  if ((r.ec = SplitHostPort(text, hp))) return r;
  if (hp.host.empty()) {
    r.endpoint = {asio::ip::address_v6::any(), hp.port};
    return r;
  }
  std::error_code ec;
  if (const auto addr = asio::ip::make_address(hp.host, ec); !ec) {
    r.endpoint = {addr, hp.port};
    return r;
  }
  // A resolve that waits needs a context but never runs it: one for the whole process.
  static asio::io_context lookups(1);
  asio::ip::tcp::resolver resolver(lookups);
  const auto results =
      resolver.resolve(hp.host, std::to_string(hp.port), asio::ip::tcp::resolver::passive, r.ec);
  if (r.ec) return r;
  if (results.empty()) {
    r.ec = asio::error::host_not_found;
    return r;
  }
  // The result holds a single endpoint, so only the resolver's first answer is used.
  r.endpoint = results.begin()->endpoint();
  return r;
}

}  // namespace lp::net
