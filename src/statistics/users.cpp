/*
 * Keeps traffic counters per user id and encodes each sweep of them as JSON text. The public adds
 * choose a FlowStat method and pass through add to flows_, which makes missing entries and
 * enforces the bound.
 */
#include "statistics/users.h"

#include <fmt/format.h>

#include <iterator>
#include <vector>

#include "statistics/detail.h"

namespace lp::statistics {

void AppendJSON(std::string& out, const UserFlow& f) {
  fmt::format_to(std::back_inserter(out), R"({{"uid":{},"flow":)", f.Uid);
  // The sweep sets Flow in the records it returns, so null appears only for a UserFlow encoded
  // without having been through one.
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

void UserFlows::add(void (FlowStat::*op)(std::uint64_t), std::uint64_t uid, std::uint64_t size) {
  // The lambda is called only for a uid that has no entry yet.
  flows_.add(
      op, uid, [&] { return UserFlow{uid}; }, size);
}

UserFlowsStatistic UserFlows::Statistic() {
  ScopedTimeTrack track("UserFlows Statistic");
  const std::vector<UserFlow> list = flows_.sweep();
  return {UserFlowsData{jsonArray(list)}, {}};
}

}  // namespace lp::statistics
