// The process-wide counters and tables, made at start in this order and kept until the process
// ends. Nothing in the product feeds them yet.
#pragma once

#include <memory>
#include <string>

#include "statistics/dsts.h"
#include "statistics/flow_stat.h"
#include "statistics/hostname.h"
#include "statistics/users.h"
#include "statistics/users_dsts.h"

namespace lp::statistics {

extern const std::unique_ptr<FlowStat> ProcessFlowStat;  // interval 60
extern const std::unique_ptr<DstFlows> DstFlowsMgr;
extern const std::unique_ptr<UserFlows> UserFlowsMgr;
extern const std::unique_ptr<UserDstFlows> UserDstFlowsMgr;
// Hostname (hostname.h) follows them.

}  // namespace lp::statistics
