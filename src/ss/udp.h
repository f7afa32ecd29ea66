// The UDP half of the local proxy: the receive loop, the association table and the copy loop.
// Everything here runs on the io thread; the table is owned by its relay's receive loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include "core/cipher.h"
#include "net/packet_conn.h"
#include "net/socket_conn.h"
#include "ss/run_context.h"

namespace lp::ss {

// An association ends when no datagram has come back from the server side for this long.
inline constexpr std::chrono::seconds UDPTimeout{300};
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

class natmap : public std::enable_shared_from_this<natmap> {
 public:
  natmap(asio::any_io_executor ex, std::chrono::steady_clock::duration timeout)
      : ex_(std::move(ex)), timeout_(timeout) {}

  PacketConnPtr Get(const std::string& key) const;
  void Set(const std::string& key, PacketConnPtr pc);
  PacketConnPtr Del(const std::string& key);
  // Records src for peer and starts the association's copy loop from src to peer through dst;
  // when the loop ends the entry is removed and src closed.
  void Add(const net::UdpEndpoint& peer, PacketConnPtr dst, PacketConnPtr src, mode role,
           udpRelayOpt opt);
  std::size_t size() const { return m_.size(); }
  std::chrono::steady_clock::duration timeout() const { return timeout_; }

 private:
  asio::any_io_executor ex_;
  std::unordered_map<std::string, PacketConnPtr> m_;
  std::chrono::steady_clock::duration timeout_;
};

// The table lives as long as its relay or any of its copy loops.
std::shared_ptr<natmap> newNATmap(asio::any_io_executor ex,
                                  std::chrono::steady_clock::duration timeout);

// Copies datagrams arriving on src to target through dst until a receive (including the idle
// deadline, renewed by every datagram that arrives) or a send fails, and returns that error.
net::awaitable<std::error_code> timedCopy(PacketConnPtr dst, net::UdpEndpoint target,
                                          PacketConnPtr src,
                                          std::chrono::steady_clock::duration timeout, mode role,
                                          udpRelayOpt opt);

struct UdpListener {
  std::error_code ec;
  std::shared_ptr<net::UdpConn> conn;  // bound when ec is clear
};

// Opens the local socket of a run on laddr (host-and-port text; an IPv6 wildcard takes IPv4 too).
// A failure is logged ("UDP local listen error") and returned.
net::awaitable<UdpListener> ListenUdp(std::string laddr);

// Relays the datagrams that arrive on the open local socket c until the run's context is
// cancelled, which closes c. Associations carry on to their own end.
net::awaitable<void> UdpSocksLocal(std::shared_ptr<RunContext> ctx, std::shared_ptr<net::UdpConn> c,
                                   std::string laddr, std::string server,
                                   std::shared_ptr<const core::Cipher> shadow,
                                   std::chrono::steady_clock::duration timeout = UDPTimeout);

}  // namespace lp::ss
