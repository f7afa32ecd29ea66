// The TCP half of the local proxy: the accept loop, the per-connection task and the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/cipher.h"
#include "net/stream_conn.h"
#include "socks/socks.h"
#include "ss/run_context.h"

namespace lp::ss {

// The target source of an accepted connection: the (tagged) target, or why there is none.
// buf is the connection's MaxAddrLen work buffer; the target may be a view into it.
using getAddrFn =
    std::function<net::awaitable<socks::AddrResult>(net::StreamConn& c, std::span<std::byte> buf)>;

// The SOCKS target source: handshake, then tagging.
net::awaitable<socks::AddrResult> socksTarget(net::StreamConn& c, std::span<std::byte> buf);

// Listens on addr and relays every SOCKS5 client to server through the run's cipher until the
// run's context is cancelled. Connections already relaying carry on to their own end.
net::awaitable<void> SocksLocal(std::shared_ptr<RunContext> ctx, std::string addr,
                                std::string server, std::shared_ptr<const core::Cipher> shadow);

net::awaitable<void> TcpLocal(std::shared_ptr<RunContext> ctx, std::string addr, std::string server,
                              std::shared_ptr<const core::Cipher> shadow, getAddrFn getAddr);

struct RelayResult {
  std::int64_t rightToLeft = 0;  // client to server
  std::int64_t leftToRight = 0;  // server to client
  std::error_code ec;
};

// Copies both ways until either direction ends, then cuts both connections at once (no
// lingering, no half-close). left is the wrapped server connection, right the client. The
// error is the client-to-server copy's, else the server-to-client copy's; a cut shows as
// net::Errc::timeout. Closes nothing.
net::awaitable<RelayResult> relay(net::StreamConn& left, net::StreamConn& right);

}  // namespace lp::ss
