// Traffic per user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "statistics/flow_stat.h"
#include "statistics/flow_table.h"

namespace lp::statistics {

struct UserFlow {
  std::uint64_t Uid = 0;                                // the key
  std::optional<statistics::Flow> Flow = std::nullopt;  // traffic between the last two snapshots
};
// {"uid":…,"flow":{…} or null}
void AppendJSON(std::string& out, const UserFlow& f);

struct UserFlowsData {
  std::string Data;
  const std::string& MarshalJSON() const noexcept { return Data; }
};

struct UserFlowsStatistic {
  std::optional<UserFlowsData> bundle;  // absent exactly when e is set
  std::error_code e;
};

// The bound of UserFlows, as kMaxDstFlows.
inline constexpr std::size_t kMaxUserFlows = 100'000;  // users

// Thread: as DstFlows.
class UserFlows {
 public:
  explicit UserFlows(std::size_t maxEntries = kMaxUserFlows)
      : flows_(maxEntries, "UserFlows", "users") {}

  void AddTcpRx(std::uint64_t uid, std::uint64_t size);
  void AddTcpTx(std::uint64_t uid, std::uint64_t size);
  void AddUdpRx(std::uint64_t uid, std::uint64_t size);
  void AddUdpTx(std::uint64_t uid, std::uint64_t size);

  // As DstFlows::Statistic.
  UserFlowsStatistic Statistic();

 private:
  void add(void (FlowStat::*op)(std::uint64_t), std::uint64_t uid, std::uint64_t size);

  FlowTable<std::uint64_t, UserFlow> flows_;
};

}  // namespace lp::statistics
