// Traffic per destination host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "statistics/flow_stat.h"
#include "statistics/flow_table.h"

namespace lp::statistics {

struct DstFlow {
  std::string DstIP;                                    // the destination address of the first add
  std::string Host;                                     // the key
  std::optional<statistics::Flow> Flow = std::nullopt;  // traffic between the last two snapshots
};
// {"dst_ip":…,"host":…,"flow":{…} or null}
void AppendJSON(std::string& out, const DstFlow& f);

// A snapshot's finished JSON text; it is its own JSON encoding.
struct DstFlowsData {
  std::string Data;
  const std::string& MarshalJSON() const noexcept { return Data; }
};

struct DstFlowsStatistic {
  std::optional<DstFlowsData> bundle;  // absent exactly when e is set
  std::error_code e;
};

// Nothing in the product takes the snapshots that would empty the tables, so each one holds at
// most this many keys. At the bound, the traffic of a new key is not counted (existing keys go on
// counting) and one warning says so; the next refusal after a snapshot warns again.
inline constexpr std::size_t kMaxDstFlows = 100'000;  // hosts

// Thread: adds and snapshots from any thread. The table lock is always taken before an entry's.
class DstFlows {
 public:
  explicit DstFlows(std::size_t maxEntries = kMaxDstFlows)
      : flows_(maxEntries, "DstFlows", "hosts") {}

  // Each finds the entry of `host` (making it, with DstIP = dst, if there is none) and adds.
  void AddTcpRx(std::string_view host, std::string_view dst, std::uint64_t size);
  void AddTcpTx(std::string_view host, std::string_view dst, std::uint64_t size);
  void AddUdpRx(std::string_view host, std::string_view dst, std::uint64_t size);
  void AddUdpTx(std::string_view host, std::string_view dst, std::uint64_t size);

  // Moves every entry to a new period, removes the entries that had no traffic in the one that
  // ended, and encodes the others as a JSON array ("null" when none is left).
  DstFlowsStatistic Statistic();

 private:
  void add(void (FlowStat::*op)(std::uint64_t), std::string_view host, std::string_view dst,
           std::uint64_t size);

  FlowTable<std::string, DstFlow> flows_;
};

}  // namespace lp::statistics
