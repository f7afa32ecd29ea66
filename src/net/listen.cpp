#include "net/listen.h"

#include <cerrno>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include "net/asio.h"
#include "net/platform.h"

namespace lp::net {
namespace {

template <class Socket, class Endpoint>
std::error_code open(Socket& s, const Endpoint& ep, bool reuse) {
  std::error_code ec;
  s.open(ep.protocol(), ec);
  // Lets a restarted listener take its port while connections of the last one linger in
  // TIME_WAIT; on Windows the next call turns it off again, as it would let others share the port.
  if (!ec && reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) ec = setExclusiveAddress(s.native_handle());
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified())
    s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(ep, ec);
  return ec;
}

}  // namespace

std::error_code openListener(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& ep) {
  std::error_code ec = open(a, ep, true);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    a.close(ignored);
  }
  return ec;
}

std::error_code openListener(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& ep) {
  std::error_code ec = open(s, ep, false);
  if (ec) {
    std::error_code ignored;
    s.close(ignored);
  }
  return ec;
}

bool outOfResources(const std::error_code& ec) noexcept {
  // Asio 1.22 reports socket errors in a system category of its own whose mapping to std::errc
  // sits behind a macro that version never defines, so its codes compare only as its own values.
  if (ec.category() == asio::error::get_system_category()) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
  }
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::not_enough_memory || ec == std::errc::no_buffer_space;
}

awaitable<void> acceptLoop(asio::ip::tcp::acceptor& a, AcceptHandlers handlers) {
  asio::steady_timer backoff(a.get_executor());
  for (;;) {
    if (handlers.done()) co_return;
    // The peer's address comes with the accept, so a log line needs no lookup of its own.
    asio::ip::tcp::endpoint peer;
    auto [ec, sock] = co_await a.async_accept(peer, useTuple);
    if (ec) {
      if (!handlers.failed(ec)) co_return;
      if (outOfResources(ec)) {
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(useTuple);
      }
      continue;
    }
    handlers.accepted(std::move(sock), peer);
  }
}

}  // namespace lp::net
