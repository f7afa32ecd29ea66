/*
 * Keeps traffic counters per host and encodes each sweep of them as JSON text. The four public
 * adds differ only in the FlowStat method they hand to add; lookup, bound and locking are left to
 * flows_, which Statistic sweeps.
 */
#include "statistics/dsts.h"

#include <vector>

#include "g/json.h"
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

void DstFlows::add(void (FlowStat::*op)(std::uint64_t), std::string_view host, std::string_view dst,
                   std::uint64_t size) {
  flows_.add(
      op, host,
      [&] {
        // Runs only when the host has no entry yet, so later adds with another dst leave DstIP as
        // it was.
        return DstFlow{std::string(dst), std::string(host)};
      },
      size);
}

DstFlowsStatistic DstFlows::Statistic() {
  ScopedTimeTrack track("DstFlows Statistic");
  // The sweep gives back copies and has released the table lock, so the encoding below does not
  // hold up adds.
  const std::vector<DstFlow> list = flows_.sweep();
  return {DstFlowsData{jsonArray(list)}, {}};
}

}  // namespace lp::statistics
