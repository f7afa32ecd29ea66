// Traffic per user and destination address, with the per-user flow log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "g/rotate_logger.h"
#include "net/shared_mutex.h"
#include "statistics/flow_stat.h"

namespace lp::statistics {

struct UserDstFlow {
  std::uint64_t Uid = 0;                                // first key
  std::int64_t Cid = 0;                                 // the company id of the first add
  std::string DstIP;                                    // second key
  std::string Host;                                     // the host of the first add
  std::optional<statistics::Flow> Flow = std::nullopt;  // traffic between the last two snapshots
};
// {"uid":…,"cid":…,"dst_ip":…,"host":…,"flow":{…} or null}
void AppendJSON(std::string& out, const UserDstFlow& f);

struct UserDstFlowsStatistic {
  std::vector<UserDstFlow> result;
  std::error_code e;  // always empty
};

// The writer of the per-user flow log; none unless set (nothing in the product sets one).
void SetUserLogger(std::shared_ptr<g::RotateLogger> logger);

// One line of the per-user flow log: time, "1"/"0", 20-digit uid, address, host, host name, then
// TCP sent, TCP received, UDP sent, UDP received; fields separated by the byte 0x01. The bytes
// 0x01, CR and LF inside the texts are written as "?".
std::string userDstFlowLine(const UserDstFlow& f, std::string_view time, bool isDev,
                            std::string_view hostname);

// Writes one line per entry to the per-user flow log, all stamped with the same local time and
// the configuration's IsDev flag.
void handleUserDstFlowLog(const std::vector<UserDstFlow>& result);

// The bounds of UserDstFlows, as kMaxDstFlows: destinations of one user, and entries in all.
inline constexpr std::size_t kMaxDstsPerUser = 10'000;
inline constexpr std::size_t kMaxUserDstFlows = 100'000;

// Thread: as DstFlows. The per-user flow log runs on a thread of its own and takes no table lock.
class UserDstFlows {
 public:
  // Runs a task on a thread of its own; the default detaches a new thread.
  using Spawn = std::function<void(std::function<void()> task)>;
  UserDstFlows();
  explicit UserDstFlows(Spawn spawn, std::size_t maxPerUser = kMaxDstsPerUser,
                        std::size_t maxEntries = kMaxUserDstFlows);

  // How many users have entries, and how many entries there are.
  std::size_t Users();
  std::size_t Entries();

  // Each finds the entry of (uid, ip) (making it with cid and host if there is none) and adds.
  void AddTcpRx(std::uint64_t uid, std::int64_t cid, std::string_view host, std::string_view ip,
                std::uint64_t size);
  void AddTcpTx(std::uint64_t uid, std::int64_t cid, std::string_view host, std::string_view ip,
                std::uint64_t size);
  void AddUdpRx(std::uint64_t uid, std::int64_t cid, std::string_view host, std::string_view ip,
                std::uint64_t size);
  void AddUdpTx(std::uint64_t uid, std::int64_t cid, std::string_view host, std::string_view ip,
                std::uint64_t size);

  // Moves every entry to a new period, removes those without traffic in the one that ended and
  // returns copies of the others; with a per-user logger set, also writes them to its log.
  UserDstFlowsStatistic Statistic();

 private:
  using Inner = std::map<std::string, std::unique_ptr<FlowEntry<UserDstFlow>>, std::less<>>;
  void add(void (FlowStat::*op)(std::uint64_t), std::uint64_t uid, std::int64_t cid,
           std::string_view host, std::string_view ip, std::uint64_t size);

  const Spawn spawn_;
  const std::size_t maxPerUser_;
  const std::size_t maxEntries_;
  net::SharedMutex mu_;
  std::map<std::uint64_t, Inner> flows_;  // no inner map is empty
  std::size_t entries_ = 0;
  bool warnedUser_ = false;  // a user's bound was met and said so since the last snapshot
  bool warnedAll_ = false;   // the same for the bound of the whole table
};

}  // namespace lp::statistics
