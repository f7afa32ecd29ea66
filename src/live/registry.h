// The live view's registry: the current run, the open TCP connections and UDP associations with
// their counters, the totals of those that ended, and the rate window.
//
// Thread: everything here belongs to the proxy's io thread, where the listed connections run;
// other threads ask by posting to it. An entry is owned by the connection it describes (see
// counted.h); the registry points at it from add() to remove(), so listing costs the data path
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cipher.h"
#include "live/flow.h"
#include "live/rate.h"
#include "net/stream_conn.h"

namespace lp::live {

using Clock = std::chrono::steady_clock;

// Milliseconds since the Unix epoch, by the wall clock: the form every time in the answers has.
std::int64_t nowMs();

struct RunInfo {
  std::uint64_t id = 0;     // given by beginRun
  std::string socks = {};   // the local listen address, host:port
  std::string server = {};  // host:port
  std::string method = {};
  std::int64_t startedMs = 0;
  std::shared_ptr<const core::Cipher> cipher = {};  // for probes; never shown
};

struct TcpEntry {
  std::uint64_t id = 0;  // given by add
  std::uint64_t run = 0;
  std::string client = {};  // the client's address, host:port
  std::string target = {};  // the target as the client asked for it, host:port (never the tag)
  std::int64_t startedMs = 0;
  Flow flow = {};
  std::function<void()> cut = {};  // ends the connection for both sides
};

struct UdpEntry {
  std::uint64_t run = 0;
  Flow flow = {};
};

struct RunView {
  std::uint64_t id = 0;
  std::string socks = {}, server = {}, method = {};
  std::int64_t startedMs = 0;
  Totals bytes = {};
};

struct TrafficView {
  std::int64_t nowMs = 0;
  std::int64_t processStartedMs = 0;
  Totals process;
  std::optional<RunView> run;  // only while a run is current
  Rate rate;                   // over the last second; zero while no run is current
  Rate average;                // over the last kAverageIntervals seconds; likewise
  std::vector<Rate> history;   // per second, oldest first, the last minute; likewise empty
  std::size_t tcpConnections = 0;
  std::size_t udpAssociations = 0;
};

struct ConnView {
  std::uint64_t id = 0;
  std::uint64_t run = 0;
  std::string client = {}, target = {};
  std::int64_t startedMs = 0;
  Bytes bytes = {};
};

class Registry {
 public:
  static constexpr std::size_t kAverageIntervals = 10;

  explicit Registry(std::int64_t processStartedMs = nowMs())
      : processStartedMs_(processStartedMs) {}

  // A run becomes current; returns its id (ids count up from 1). endRun of the current run's id
  // leaves no run current; of any other id it does nothing.
  std::uint64_t beginRun(RunInfo info);
  void endRun(std::uint64_t id);
  const RunInfo* current() const { return current_ ? &*current_ : nullptr; }

  // Listing. remove folds the entry's final counts into the totals of what has ended.
  void add(TcpEntry& e);
  void remove(TcpEntry& e);
  void add(UdpEntry& e);
  void remove(UdpEntry& e);

  // Cuts the open connection with this id; false when there is none.
  bool close(std::uint64_t id);

  // Samples the process totals into the rate window (about once a second).
  void tick(Clock::time_point now);

  Totals processTotals() const;
  TrafficView traffic(std::int64_t now = nowMs()) const;
  std::vector<ConnView> connections() const;  // by id, oldest first

 private:
  Totals sum(std::optional<std::uint64_t> run) const;

  std::int64_t processStartedMs_;
  std::uint64_t nextRun_ = 1;
  std::uint64_t nextConn_ = 1;
  std::optional<RunInfo> current_;
  std::map<std::uint64_t, TcpEntry*> tcp_;
  std::unordered_set<UdpEntry*> udp_;
  Totals endedProcess_;  // of every entry that was removed
  Totals endedRun_;      // of those that belonged to the current run
  RateWindow window_;
};

// The process's registry (io thread only).
Registry& registry();

// Ticks the process's registry once a second, for as long as its executor runs.
net::awaitable<void> sampleRates();

}  // namespace lp::live
