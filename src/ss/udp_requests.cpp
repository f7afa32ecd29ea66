/*
 * Keeps the open requests in two maps that change together: ids listed under the source they
 * cover, and each id's source for finding that list again. Sources and looked-up senders pass
 * through the same normalisation, so both forms of an IPv4 client meet in one entry. Ids only
 * grow, which lets a lookup compare them to find the newest request.
 */
#include "ss/udp_requests.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "socks/socks.h"

namespace lp::ss {
namespace {

// A dual-stack socket sees an IPv4 client as an IPv4-mapped IPv6 address; the request may name
// the same client in either form.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

net::UdpEndpoint key(const net::UdpEndpoint& e) { return {plain(e.address()), e.port()}; }

}  // namespace

net::UdpEndpoint UdpRequests::source(std::span<const std::byte> requested,
                                     const asio::ip::address& connectionIp) {
  asio::ip::address ip = connectionIp;
  unsigned short port = 0;
  if (requested.size() >= 3) {
    const auto at = [&](std::size_t i) { return std::to_integer<unsigned>(requested[i]); };
    // The port is the last two bytes, high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    port = static_cast<unsigned short>((at(requested.size() - 2) << 8) | at(requested.size() - 1));
    const auto type = std::to_integer<std::uint8_t>(requested[0]);
    asio::ip::address named;
    if (type == socks::AtypIPv4 && requested.size() == 1 + 4 + 2) {
      std::array<unsigned char, 4> b{};
      std::memcpy(b.data(), requested.data() + 1, b.size());
      named = asio::ip::address_v4(b);
    } else if (type == socks::AtypIPv6 && requested.size() == 1 + 16 + 2) {
      std::array<unsigned char, 16> b{};
      std::memcpy(b.data(), requested.data() + 1, b.size());
      named = asio::ip::address_v6(b);
    }
    if (!named.is_unspecified()) ip = named;
  }
  return {plain(ip), port};
}

UdpRequests::Id UdpRequests::add(const net::UdpEndpoint& from) {
  const Id id = next_++;
  const auto k = key(from);
  bySource_[k].push_back(id);
  sources_.emplace(id, k);
  return id;
}

void UdpRequests::remove(Id id) {
  const auto it = sources_.find(id);
  if (it == sources_.end()) return;
  const auto list = bySource_.find(it->second);
  std::erase(list->second, id);
  // An empty list must not stay, since match() calls back() on whatever it finds.
  if (list->second.empty()) bySource_.erase(list);
  sources_.erase(it);
  // Runs last, so the listener already finds the id gone from both maps; an unknown id never gets
  // here.
  if (onRemove_) onRemove_(id);
}

UdpRequests::Id UdpRequests::match(const net::UdpEndpoint& from) const {
  if (sources_.empty()) return 0;
  const auto k = key(from);
  Id newest = 0;
  // Tries the exact port, then port 0: with id 3 under port 5000 and id 7 under port 0, a datagram
  // from port 5000 gets 7.
  for (const net::UdpEndpoint& s : {k, net::UdpEndpoint(k.address(), 0)}) {
    const auto it = bySource_.find(s);
    if (it != bySource_.end()) newest = std::max(newest, it->second.back());
  }
  return newest;
}

}  // namespace lp::ss
