// The handshake registry of one listener: the accepted connections still in their SOCKS
// handshake, and the one timer that closes each at its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "net/socket_conn.h"
#include "ss/descriptors.h"

namespace lp::ss {

// The connections of one listener that are still in their SOCKS handshake, oldest first. Each is
// closed when its deadline passes, or when one more would go beyond the cap; one timer serves
// them all. Closing frees the descriptor at once, and its claim with it; the handshake then fails
// with the timeout. Lives on the io thread of its listener.
class Handshakes : public std::enable_shared_from_this<Handshakes> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    net::TcpConn* conn;
    DescriptorClaim* claim;
    Clock::time_point deadline;
    bool* listed;  // the guard's flag, cleared when the entry is closed from here
  };
  using Iterator = std::list<Entry>::iterator;

  Handshakes(const asio::any_io_executor& ex, Clock::duration deadline, std::size_t cap);

  // Closes the oldest when the list is full, so that one more fits.
  void makeRoom();
  Iterator add(net::TcpConn& c, DescriptorClaim& claim, bool* listed);
  void remove(Iterator it);

 private:
  void closeOldest();
  // Runs while the list has entries (self keeps the list alive meanwhile); the entries'
  // deadlines come in the list's order.
  net::awaitable<void> sweep(std::shared_ptr<Handshakes> self);

  std::list<Entry> list_;
  asio::steady_timer timer_;
  Clock::duration deadline_;
  std::size_t cap_;
  bool sweeping_ = false;
};

// Lists a connection in its listener's handshakes for as long as it lives or until leave().
class HandshakeGuard {
 public:
  HandshakeGuard(std::shared_ptr<Handshakes> hs, net::TcpConn& c, DescriptorClaim& claim)
      : hs_(std::move(hs)) {
    it_ = hs_->add(c, claim, &listed_);
    listed_ = true;
  }
  ~HandshakeGuard() { leave(); }
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

  void leave() {
    if (listed_) hs_->remove(it_);
    listed_ = false;
  }

 private:
  std::shared_ptr<Handshakes> hs_;
  Handshakes::Iterator it_;
  bool listed_ = false;
};

}  // namespace lp::ss
