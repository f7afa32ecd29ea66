// The UDP half of the local proxy: the relay of SOCKS5 UDP request datagrams (on the engine of
// udp_relay.h) and the generic copy loop with its roles. Everything here runs on the io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "core/cipher.h"
#include "net/packet_conn.h"
#include "ss/run_context.h"
#include "ss/udp_relay.h"

namespace lp::ss {

// An association ends when no datagram has come back from the server side for this long.
inline constexpr std::chrono::seconds UDPTimeout{300};
// An association that has had a reply ends once nothing has moved either way for this long: a
// name lookup is done with its answer, while QUIC and games keep talking (or send keep-alives)
// at shorter intervals than this.
inline constexpr std::chrono::seconds kUdpQuiet{60};

// The most associations a relay holds at once where UdpLimits leaves it open: the UDP share of the
// process's descriptors (ss/descriptors.h; each association holds a socket). The rest stays for
// the control port, the TCP side and the next honest client.
std::size_t defaultAssociationCap() noexcept;

// The limits of a run's UDP relay: UDPTimeout, kUdpQuiet and defaultAssociationCap().
UdpLimits defaultUdpLimits() noexcept;
inline constexpr std::size_t udpBufSize = 65536;

enum mode : int { remoteServer = 0, relayClient = 1, socksClient = 2 };

// Accounting data of an association (read by the remoteServer role only).
struct udpRelayOpt {
  std::uint64_t uid = 0;
  std::int64_t cid = 0;
  std::string host;
  std::string dst;
};
inline const udpRelayOpt emptyOpt{};

using PacketConnPtr = std::shared_ptr<net::PacketConn>;

// Copies datagrams arriving on src to target through dst until a receive (including the idle
// deadline, renewed by every datagram that arrives) or a send fails, and returns that error.
net::awaitable<std::error_code> timedCopy(PacketConnPtr dst, net::UdpEndpoint target,
                                          PacketConnPtr src,
                                          std::chrono::steady_clock::duration timeout, mode role,
                                          udpRelayOpt opt);

// The receive buffer the relay's listening socket asks for: a burst of new clients, each with a
// first datagram, waits there while the associations are made.
inline constexpr std::size_t kListenReceiveBuffer = 8u << 20;

struct UdpOpenResult {
  asio::ip::udp::socket socket;
  std::error_code ec;
};

// Opens the relay's listening socket on ep: the port for this socket alone, both address
// families when the host is the IPv6 wildcard, and a receive buffer of kListenReceiveBuffer bytes
// (less when the system caps it: logged at debug). Errors: the socket's open or bind.
net::awaitable<UdpOpenResult> openUdp(asio::ip::udp::endpoint ep);

// openUdp for a run's start: a failure is logged ("UDP local listen error") and returned.
net::awaitable<UdpOpenResult> ListenUdp(asio::ip::udp::endpoint ep);

// The UDP half of a run: relays the SOCKS5 UDP request datagrams that reach the open local
// socket sock (bound to laddr) to server through the run's cipher, one association per client
// address, until ctx is cancelled, which closes sock, at once even while server's name is still
// being looked up (the lookup's late answer is then dropped). Associations carry on to their own
// end (by the limits, or at their next reply).
net::awaitable<void> UdpSocksLocal(std::shared_ptr<RunContext> ctx, asio::ip::udp::socket sock,
                                   std::string laddr, std::string server,
                                   std::shared_ptr<const core::Cipher> shadow,
                                   UdpLimits limits = defaultUdpLimits());

}  // namespace lp::ss
