// The TCP half of the local proxy, as the rest of the program sees it: a run's listener and the
// loop that serves it. The rooms behind it: listener.cpp (opening, accepting, admission),
// handshakes.h (the handshakes in progress), conn.h (one client's task), relay.h (the copies).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/cipher.h"
#include "net/stream_conn.h"
#include "socks/socks.h"
#include "ss/descriptors.h"
#include "ss/relay.h"
#include "ss/run_context.h"
#include "ss/upstream.h"

namespace lp::ss {

// A connection that has not finished its SOCKS greeting and request by then is closed.
inline constexpr std::chrono::seconds kHandshakeDeadline{30};

// What one accepted client claims of the descriptor budget: its socket, and the server
// connection it will make, so a client that was let in is never refused later for want of one.
inline constexpr std::size_t kClientDescriptors = 2;

struct TcpLimits {
  std::chrono::steady_clock::duration handshake = kHandshakeDeadline;
  // The most connections of one listener in their handshake at once: when one more is accepted,
  // the oldest still in its handshake is closed. 0 means defaultHandshakeCap of the budget.
  std::size_t handshakeCap = 0;
  std::chrono::steady_clock::duration halfOpenIdle = kHalfOpenIdle;
  // What accepted clients count against; a client that does not fit is closed at once. Null
  // means the process's own (ss/descriptors.h).
  DescriptorBudget* descriptors = nullptr;
};

// The handshake cap where TcpLimits leaves it open: as many connections as hold half the
// descriptor budget, which leaves the other half to relayed connections however many silent
// clients pile up; a fixed number where the budget has no bound.
std::size_t defaultHandshakeCap(std::size_t budget) noexcept;

// The target source of an accepted connection: the (tagged) target, or why there is none.
// buf is the connection's MaxAddrLen work buffer; the target may be a view into it. Bytes of the
// client's stream that were read with the target go to early; they are sent first.
using getAddrFn = std::function<net::awaitable<socks::AddrResult>(
    net::StreamConn& c, std::span<std::byte> buf, std::vector<std::byte>& early)>;

// The SOCKS target source: handshake, then tagging.
net::awaitable<socks::AddrResult> socksTarget(net::StreamConn& c, std::span<std::byte> buf,
                                              std::vector<std::byte>& early);

using Acceptor = std::shared_ptr<asio::ip::tcp::acceptor>;

struct TcpListener {
  std::error_code ec;
  Acceptor acceptor;  // open and listening when ec is clear
};

// Opens the listener of a run on ep (an IPv6 wildcard takes IPv4 too); addr is ep as the request
// wrote it, for the log. A failure is logged ("failed to listen on") and returned.
net::awaitable<TcpListener> ListenTcp(asio::ip::tcp::endpoint ep, std::string addr);

// Accepts on the open listener and relays every SOCKS5 client to the server through the run's
// cipher until the run's context is cancelled, which closes the listener and the server's ready
// connections. A client that does not fit the descriptor budget is closed as soon as it is
// accepted, so it learns at once that it will not be served. Each client connection takes its
// server connection from server (a ready one, or one dialled then) once its target is known, and
// sends the salt or IV, the sealed target and whatever the client sent with its request in one
// write. Connections already relaying carry on to their own end. A connection granted UDP
// ASSOCIATE is held until the client closes it (or it fails); its request is listed in
// ctx->udpRequests meanwhile.
net::awaitable<void> SocksLocal(std::shared_ptr<RunContext> ctx, Acceptor listener,
                                std::string addr, std::shared_ptr<Upstream> server,
                                std::shared_ptr<const core::Cipher> shadow, TcpLimits limits = {});

net::awaitable<void> TcpLocal(std::shared_ptr<RunContext> ctx, Acceptor listener, std::string addr,
                              std::shared_ptr<Upstream> server,
                              std::shared_ptr<const core::Cipher> shadow, getAddrFn getAddr,
                              TcpLimits limits = {});

}  // namespace lp::ss
