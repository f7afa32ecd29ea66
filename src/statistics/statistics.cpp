#include "statistics/statistics.h"

#include "net/platform.h"

namespace lp::statistics {

// One translation unit, so they are made in the order written.
const std::unique_ptr<FlowStat> ProcessFlowStat = newFlowStat(60);
const std::unique_ptr<DstFlows> DstFlowsMgr = std::make_unique<DstFlows>();
const std::unique_ptr<UserFlows> UserFlowsMgr = std::make_unique<UserFlows>();
const std::unique_ptr<UserDstFlows> UserDstFlowsMgr = std::make_unique<UserDstFlows>();
const std::string Hostname = net::hostName();

}  // namespace lp::statistics
