#include "statistics/dsts.h"

#include <mutex>
#include <utility>
#include <vector>

#include "g/json.h"
#include "g/log.h"
#include "statistics/detail.h"

namespace lp::statistics {

void AppendJSON(std::string& out, const DstFlow& f) {
  out += R"({"dst_ip":)";
  g::AppendJsonString(out, f.DstIP);
  out += R"(,"host":)";
  g::AppendJsonString(out, f.Host);
  out += R"(,"flow":)";
  if (f.Flow) {
    AppendJSON(out, *f.Flow);
  } else {
    out += "null";
  }
  out += '}';
}

void DstFlows::AddTcpRx(std::string_view host, std::string_view dst, std::uint64_t size) {
  add(&FlowStat::AddTcpRx, host, dst, size);
}
void DstFlows::AddTcpTx(std::string_view host, std::string_view dst, std::uint64_t size) {
  add(&FlowStat::AddTcpTx, host, dst, size);
}
void DstFlows::AddUdpRx(std::string_view host, std::string_view dst, std::uint64_t size) {
  add(&FlowStat::AddUdpRx, host, dst, size);
}
void DstFlows::AddUdpTx(std::string_view host, std::string_view dst, std::uint64_t size) {
  add(&FlowStat::AddUdpTx, host, dst, size);
}

// The add is made while the table lock is still held (shared in the common case), so a snapshot
// cannot remove the entry between the lookup and the add and lose the amount with it.
void DstFlows::add(void (FlowStat::*op)(std::uint64_t), std::string_view host, std::string_view dst,
                   std::uint64_t size) {
  {
    std::shared_lock lock(mu_);
    if (auto it = flows_.find(host); it != flows_.end()) {
      (it->second.get()->*op)(size);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto it = flows_.find(host);
  if (it == flows_.end()) {
    if (flows_.size() >= maxEntries_) {
      if (!std::exchange(warned_, true)) {
        log::Warn("statistics: DstFlows is full at {} hosts: traffic of new hosts is not counted",
                  maxEntries_);
      }
      return;
    }
    auto entry = std::make_unique<FlowEntry<DstFlow>>(DstFlow{std::string(dst), std::string(host)});
    it = flows_.emplace(std::string(host), std::move(entry)).first;
  }
  (it->second.get()->*op)(size);
}

DstFlowsStatistic DstFlows::Statistic() {
  ScopedTimeTrack track("DstFlows Statistic");
  std::vector<DstFlow> list;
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
  return {DstFlowsData{jsonArray(list)}, {}};
}

}  // namespace lp::statistics
