#include "statistics/users.h"

#include <fmt/format.h>

#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "g/log.h"
#include "statistics/detail.h"

namespace lp::statistics {

void AppendJSON(std::string& out, const UserFlow& f) {
  fmt::format_to(std::back_inserter(out), R"({{"uid":{},"flow":)", f.Uid);
  if (f.Flow) {
    AppendJSON(out, *f.Flow);
  } else {
    out += "null";
  }
  out += '}';
}

void UserFlows::AddTcpRx(std::uint64_t uid, std::uint64_t size) {
  add(&FlowStat::AddTcpRx, uid, size);
}
void UserFlows::AddTcpTx(std::uint64_t uid, std::uint64_t size) {
  add(&FlowStat::AddTcpTx, uid, size);
}
void UserFlows::AddUdpRx(std::uint64_t uid, std::uint64_t size) {
  add(&FlowStat::AddUdpRx, uid, size);
}
void UserFlows::AddUdpTx(std::uint64_t uid, std::uint64_t size) {
  add(&FlowStat::AddUdpTx, uid, size);
}

// As DstFlows::add: the add is made under the table lock.
void UserFlows::add(void (FlowStat::*op)(std::uint64_t), std::uint64_t uid, std::uint64_t size) {
  {
    std::shared_lock lock(mu_);
    if (auto it = flows_.find(uid); it != flows_.end()) {
      (it->second.get()->*op)(size);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto it = flows_.find(uid);
  if (it == flows_.end()) {
    if (flows_.size() >= maxEntries_) {
      if (!std::exchange(warned_, true)) {
        log::Warn("statistics: UserFlows is full at {} users: traffic of new users is not counted",
                  maxEntries_);
      }
      return;
    }
    it = flows_.emplace(uid, std::make_unique<FlowEntry<UserFlow>>(UserFlow{uid})).first;
  }
  (it->second.get()->*op)(size);
}

UserFlowsStatistic UserFlows::Statistic() {
  ScopedTimeTrack track("UserFlows Statistic");
  std::vector<UserFlow> list;
  {
    std::unique_lock lock(mu_);
    warned_ = false;
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second->Trigger().IsEmpty()) {
        it = flows_.erase(it);
      } else {
        list.push_back(it->second->Snapshot());
        ++it;
      }
    }
  }
  return {UserFlowsData{jsonArray(list)}, {}};
}

}  // namespace lp::statistics
