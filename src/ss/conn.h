// The task of one accepted client: its handshake (listed in its listener's handshakes), its
// server connection, the first flight, the relay, and how the connection ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>

#include "core/cipher.h"
#include "ss/descriptors.h"
#include "ss/handshakes.h"
#include "ss/tcp.h"
#include "ss/upstream.h"

namespace lp::ss {

// Serves one client that was accepted with its claim on the descriptor budget; peer is its
// address as the accept gave it. A client granted UDP ASSOCIATE is held, its request listed in
// udpRequests meanwhile, until it goes. Ends when the connection ends; logs every failure itself.
net::awaitable<void> handleConn(asio::ip::tcp::socket socket, std::string peer, getAddrFn getAddr,
                                std::shared_ptr<Upstream> server,
                                std::shared_ptr<const core::Cipher> shadow,
                                std::shared_ptr<Handshakes> handshakes,
                                std::chrono::steady_clock::duration halfOpenIdle,
                                std::uint64_t runId, DescriptorClaim claim,
                                std::shared_ptr<UdpRequests> udpRequests);

}  // namespace lp::ss
