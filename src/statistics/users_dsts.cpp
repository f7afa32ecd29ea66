/*
 * Counts traffic per user and destination address in a two-level map, uid first and ip second,
 * with one bound on a user's destinations and one on all entries. The public adds meet in add,
 * which tries a shared lock first and takes the exclusive one when the entry is not found.
 * Statistic closes the period of every entry, drops the idle ones and, if a user logger is set,
 * hands a copy of the result to spawn_, whose task writes one text line per record.
 */
#include "statistics/users_dsts.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "config/config.h"
#include "g/json.h"
#include "g/log.h"
#include "statistics/detail.h"
#include "statistics/hostname.h"

namespace lp::statistics {
namespace {

std::mutex gMu;  // guards gUserLogger
std::shared_ptr<g::RotateLogger> gUserLogger;

// The returned shared_ptr keeps the logger alive for a task that is still writing when
// SetUserLogger replaces it.
std::shared_ptr<g::RotateLogger> userLogger() {
  std::lock_guard lock(gMu);
  return gUserLogger;
}

// Nothing joins this thread, so a task must own all the data it uses, as the lambda in Statistic
// does by capturing a copy.
void detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Host names can come from peers: a separator or line end inside one would forge fields or whole
// records of the log, so those bytes become "?".
std::string fieldText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\x01' || c == '\n' || c == '\r') c = '?';
  }
  return out;
}

}  // namespace

void AppendJSON(std::string& out, const UserDstFlow& f) {
  fmt::format_to(std::back_inserter(out), R"({{"uid":{},"cid":{},"dst_ip":)", f.Uid, f.Cid);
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

// A null logger turns the log off: Statistic then spawns no task, and a task that has not yet
// fetched the logger returns early.
void SetUserLogger(std::shared_ptr<g::RotateLogger> logger) {
  std::lock_guard lock(gMu);
  gUserLogger = std::move(logger);
}

std::string userDstFlowLine(const UserDstFlow& f, std::string_view time, bool dev,
                            std::string_view hostname) {
  // A record without a flow is written with four zeros, so the number of fields stays the same.
  const Flow flow = f.Flow.value_or(Flow{});
  // The uid is padded to 20 digits, the widest a 64-bit value needs: 42 becomes
  // 00000000000000000042, and lines sort by uid as text. Tx comes before rx here, the reverse of
  // the JSON form. The time goes in as given, without fieldText.
  return fmt::format("{}\x01{}\x01{:020}\x01{}\x01{}\x01{}\x01{}\x01{}\x01{}\x01{}", time,
                     dev ? "1" : "0", f.Uid, fieldText(f.DstIP), fieldText(f.Host),
                     fieldText(hostname), flow.TcpTx, flow.TcpRx, flow.UdpTx, flow.UdpRx);
}

void handleUserDstFlowLog(const std::vector<UserDstFlow>& result) {
  ScopedTimeTrack track("handleUserFlowLog");
  const auto logger = userLogger();
  if (!logger) return;
  // Taken once, so all lines of a snapshot carry the same time, which is that of the writing and
  // not of the sweep.
  const std::string time = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr)));
  const bool dev = config::Get()->IsDev;
  for (const auto& f : result) logger->Println(userDstFlowLine(f, time, dev, Hostname));
}

UserDstFlows::UserDstFlows() : UserDstFlows(detached) {}
UserDstFlows::UserDstFlows(Spawn spawn, std::size_t maxPerUser, std::size_t maxEntries)
    : spawn_(std::move(spawn)), maxPerUser_(maxPerUser), maxEntries_(maxEntries) {}

std::size_t UserDstFlows::Users() {
  std::shared_lock lock(mu_);
  return flows_.size();
}

std::size_t UserDstFlows::Entries() {
  std::shared_lock lock(mu_);
  // Kept equal to the sum of the inner map sizes, so the bound check in add needs no walk over the
  // users.
  return entries_;
}

void UserDstFlows::AddTcpRx(std::uint64_t uid, std::int64_t cid, std::string_view host,
                            std::string_view ip, std::uint64_t size) {
  add(&FlowStat::AddTcpRx, uid, cid, host, ip, size);
}
void UserDstFlows::AddTcpTx(std::uint64_t uid, std::int64_t cid, std::string_view host,
                            std::string_view ip, std::uint64_t size) {
  add(&FlowStat::AddTcpTx, uid, cid, host, ip, size);
}
void UserDstFlows::AddUdpRx(std::uint64_t uid, std::int64_t cid, std::string_view host,
                            std::string_view ip, std::uint64_t size) {
  add(&FlowStat::AddUdpRx, uid, cid, host, ip, size);
}
void UserDstFlows::AddUdpTx(std::uint64_t uid, std::int64_t cid, std::string_view host,
                            std::string_view ip, std::uint64_t size) {
  add(&FlowStat::AddUdpTx, uid, cid, host, ip, size);
}

// As DstFlows::add: the add is made under the table lock.
void UserDstFlows::add(void (FlowStat::*op)(std::uint64_t), std::uint64_t uid, std::int64_t cid,
                       std::string_view host, std::string_view ip, std::uint64_t size) {
  {
    std::shared_lock lock(mu_);
    if (auto outer = flows_.find(uid); outer != flows_.end()) {
      // The ip is the key within a user; host and cid are stored by the add that makes the entry
      // and ignored afterwards.
      if (auto it = outer->second.find(ip); it != outer->second.end()) {
        (it->second.get()->*op)(size);
        return;
      }
    }
  }
  std::unique_lock lock(mu_);
  // Another thread may have made the entry between the two locks. Without this second lookup
  // entries_ would be raised for a key that is already there.
  auto outer = flows_.find(uid);
  if (outer != flows_.end()) {
    if (auto it = outer->second.find(ip); it != outer->second.end()) {
      (it->second.get()->*op)(size);
      return;
    }
  }
  // Both bounds are checked before a map is made for a new user, so a refused add leaves no empty
  // map behind. When both are met, only this one warns.
  if (entries_ >= maxEntries_) {
    if (!std::exchange(warnedAll_, true)) {
      log::Warn(
          "statistics: UserDstFlows is full at {} entries: traffic to new destinations is "
          "not counted",
          maxEntries_);
    }
    return;
  }
  if (outer != flows_.end() && outer->second.size() >= maxPerUser_) {
    // One flag serves all users: only the first user refused since the last sweep is named.
    if (!std::exchange(warnedUser_, true)) {
      log::Warn("statistics: user {} has {} destinations: traffic to new ones is not counted", uid,
                maxPerUser_);
    }
    return;
  }
  if (outer == flows_.end()) outer = flows_.emplace(uid, Inner{}).first;
  auto entry = std::make_unique<FlowEntry<UserDstFlow>>(
      UserDstFlow{uid, cid, std::string(ip), std::string(host)});
  (entry.get()->*op)(size);
  outer->second.emplace(std::string(ip), std::move(entry));
  // Raised only once the entry is in the map, so a failed allocation above does not use up room
  // under the bound.
  ++entries_;
}

UserDstFlowsStatistic UserDstFlows::Statistic() {
  ScopedTimeTrack track("UserFlows Statistic");
  UserDstFlowsStatistic out;
  {
    // Exclusive for the whole sweep, so no add can reach an entry between its Trigger and its
    // removal. The scope ends before spawn_ is called, so even a Spawn that runs its task at once
    // does not log under the table lock.
    std::unique_lock lock(mu_);
    warnedUser_ = warnedAll_ = false;
    for (auto outer = flows_.begin(); outer != flows_.end();) {
      Inner& inner = outer->second;
      for (auto it = inner.begin(); it != inner.end();) {
        // An entry goes one sweep after its last traffic: with 500 bytes added and then silence,
        // the first Statistic returns the 500 and the second erases the entry. Traffic after that
        // makes a new entry, with the host and cid of that add.
        if (it->second->Trigger().IsEmpty()) {
          it = inner.erase(it);
          --entries_;
        } else {
          out.result.push_back(it->second->Snapshot());
          ++it;
        }
      }
      // A user without entries keeps nothing: the next add for the user makes the map anew.
      outer = inner.empty() ? flows_.erase(outer) : std::next(outer);
    }
  }
  // The log task gets its own copy, so the caller may do as it likes with the result.
  if (userLogger()) spawn_([result = out.result] { handleUserDstFlowLog(result); });
  return out;
}

}  // namespace lp::statistics
