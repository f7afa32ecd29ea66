#include "cmds/windows/http/client_stat.h"

#include <mutex>
#include <shared_mutex>

namespace lp::http {

clientStat stat;

bool clientStat::running() const {
  std::shared_lock lock(mutex_);
  return static_cast<bool>(run_.gracefulCancel);
}

bool clientStat::tryStart(const std::function<std::optional<Run>()>& start) {
  std::unique_lock lock(mutex_);
  if (run_.gracefulCancel) return false;
  if (auto started = start()) run_ = std::move(*started);
  return true;
}

bool clientStat::stop() {
  std::unique_lock lock(mutex_);
  if (!run_.gracefulCancel) return false;
  run_.gracefulCancel();
  run_.gracefulCancel = nullptr;
  return true;
}

}  // namespace lp::http
