// The running state of the proxy, owned by the start and stop handlers and read by /status.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/steady_timer.hpp>

#include "net/asio.h"

namespace lp::http {

// Whether a proxy runs, the addresses of the last run that started, and the running one's cancel
// function. A proxy runs exactly while a cancel function is held.
//
// Thread: the control server's one thread, so no lock guards the record itself: every request
// sees it whole. What needs ordering is a start, which waits (for the io thread to open its
// listeners) between its running test and its record: starts and stops take turns, in the order
// they ask, so of two starts the second sees the first one's run, and a stop waits for a start
// that is opening. /status takes no turn: it reads the record as it stands.
class clientStat {
 public:
  struct Run {
    std::string localAddr;
    int localPort = 0;
    std::string remoteAddr;
    int remotePort = 0;
    std::function<void()> gracefulCancel;  // ends the run's listeners
  };

  // Held from turn() until it is destroyed; then the next one waiting gets the turn.
  class Turn {
   public:
    explicit Turn(clientStat* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_ != nullptr) owner_->pass();
    }

   private:
    clientStat* owner_;
  };

  bool running() const { return static_cast<bool>(run_.gracefulCancel); }

  // Waits until no other start or stop holds the turn.
  asio::awaitable<Turn> turn();

  // With the turn: the run becomes the running one.
  void begin(Run run) { run_ = std::move(run); }

  // With the turn: cancels the running proxy, if any, and returns whether one ran. The addresses
  // stay until the next start replaces them.
  bool stop();

 private:
  void pass();

  Run run_;
  bool held_ = false;
  // Who waits for the turn, first first; a waiter whose request went away has expired.
  std::deque<std::weak_ptr<asio::steady_timer>> waiting_;
};

// The one instance, made empty at start-up.
extern clientStat stat;

}  // namespace lp::http
