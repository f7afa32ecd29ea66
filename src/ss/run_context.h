// The cancellable context of one proxy run. It lives on the io thread: only code running there
// may touch it. Cancelling runs every watcher once (the listeners close their sockets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ss/udp_requests.h"

namespace lp::ss {

class RunContext {
 public:
  std::uint64_t runId = 0;  // the run's id in the live view (live/registry.h)
  // The run's open UDP ASSOCIATE requests: added and removed by its TCP side, followed by its UDP
  // relay. They outlive a stop, as the connections and associations do.
  std::shared_ptr<UdpRequests> udpRequests = std::make_shared<UdpRequests>();

  bool done() const noexcept { return done_; }

  // Runs f when the context is cancelled (at once if it already is).
  void watch(std::function<void()> f) {
    if (done_) {
      f();
      return;
    }
    watchers_.push_back(std::move(f));
  }

  void cancel() {
    if (done_) return;
    done_ = true;
    auto watchers = std::move(watchers_);
    for (auto& w : watchers) w();
  }

 private:
  bool done_ = false;
  std::vector<std::function<void()>> watchers_;
};

}  // namespace lp::ss
