// The UDP ASSOCIATE requests of one run whose TCP connections are still open, shared by the run's
// TCP side (which adds a request when it grants one and removes it when the connection closes)
// and its UDP relay (which ties each new association to the request that covers its client, and
// ends the associations tied to a request when the request goes).
//
// A request covers the datagrams from one IP address and, unless its port is 0, from one port.
// Datagrams that no request covers are relayed all the same, in associations tied to none.
//
// Lives on the run's io thread, like everything of a run; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/packet_conn.h"

namespace lp::ss {

class UdpRequests {
 public:
  using Id = std::uint64_t;  // 0: no request

  // The source a granted request covers: the address and port in the request, where it names an
  // IP address other than the wildcard, else the IP of the TCP connection that asked, with the
  // request's port (0: any port). A domain name in the request counts as no address.
  static net::UdpEndpoint source(std::span<const std::byte> requested,
                                 const asio::ip::address& connectionIp);

  // A request was granted for datagrams from `from` (port 0: any port of its address).
  Id add(const net::UdpEndpoint& from);
  // The request's connection closed: the relay hears of it (see onRemove) at once.
  void remove(Id id);
  // The newest open request that covers a datagram from `from`, or 0.
  Id match(const net::UdpEndpoint& from) const;
  // Called with the id of every request removed from here on (one listener: the run's relay).
  void onRemove(std::function<void(Id)> f) { onRemove_ = std::move(f); }

  std::size_t size() const { return sources_.size(); }

 private:
  std::unordered_map<net::UdpEndpoint, std::vector<Id>> bySource_;  // oldest first
  std::unordered_map<Id, net::UdpEndpoint> sources_;
  std::function<void(Id)> onRemove_;
  Id next_ = 1;
};

}  // namespace lp::ss
