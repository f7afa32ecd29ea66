// The running state of the proxy, owned by the start and stop handlers and read by /status.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "net/shared_mutex.h"

namespace lp::http {

// Whether a proxy runs, the addresses of the last run that started, and the running one's cancel
// function. A proxy runs exactly while a cancel function is held. Every member takes the object's
// own lock, so no request sees a start or a stop half done; callers never lock by hand.
class clientStat {
 public:
  struct Run {
    std::string localAddr;
    int localPort = 0;
    std::string remoteAddr;
    int remotePort = 0;
    std::function<void()> gracefulCancel;  // ends the run's listeners
  };

  // Whether a proxy runs (the read lock).
  bool running() const;

  // Under the write lock: when no proxy runs, calls start, and a run it returns (with its cancel
  // function) becomes the running one; nothing returned means the start failed and nothing
  // changes. Returns false, without calling start, when a proxy already runs. start may block
  // briefly but must not use this object.
  bool tryStart(const std::function<std::optional<Run>()>& start);

  // Under the write lock: cancels the running proxy, if any, and returns whether one ran. The
  // addresses stay until the next start replaces them.
  bool stop();

 private:
  mutable net::SharedMutex mutex_;
  Run run_;
};

// The one instance, made empty at start-up.
extern clientStat stat;

}  // namespace lp::http
