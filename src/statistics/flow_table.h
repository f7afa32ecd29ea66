// A table of traffic entries by key that any thread adds to, and its sweep into a snapshot: the
// shape DstFlows and UserFlows share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "g/log.h"
#include "net/shared_mutex.h"
#include "statistics/flow_stat.h"

namespace lp::statistics {

// Thread: adds and sweeps from any thread. The table lock is always taken before an entry's.
template <class Key, class Record>
class FlowTable {
 public:
  // Warns "statistics: <table> is full at <max> <keys>: traffic of new <keys> is not counted"
  // once when the bound is met, and again after the next sweep.
  FlowTable(std::size_t maxEntries, const char* table, const char* keys)
      : maxEntries_(maxEntries), table_(table), keys_(keys) {}

  // Adds size through op to the entry of key, made from make() when there is none. The add is
  // made while the table lock is still held (shared in the common case), so a sweep cannot
  // remove the entry between the lookup and the add and lose the amount with it.
  template <class KeyView, class Make>
  void add(void (FlowStat::*op)(std::uint64_t), const KeyView& key, Make&& make,
           std::uint64_t size) {
    {
      std::shared_lock lock(mu_);
      if (auto it = flows_.find(key); it != flows_.end()) {
        (it->second.get()->*op)(size);
        return;
      }
    }
    std::unique_lock lock(mu_);
    auto it = flows_.find(key);
    if (it == flows_.end()) {
      if (flows_.size() >= maxEntries_) {
        if (!std::exchange(warned_, true)) {
          log::Warn("statistics: {} is full at {} {}: traffic of new {} is not counted", table_,
                    maxEntries_, keys_, keys_);
        }
        return;
      }
      it = flows_.emplace(Key(key), std::make_unique<FlowEntry<Record>>(make())).first;
    }
    (it->second.get()->*op)(size);
  }

  // Moves every entry to a new period, removes the entries that had no traffic in the one that
  // ended, and returns the others' records.
  std::vector<Record> sweep() {
    std::vector<Record> list;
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
    return list;
  }

 private:
  const std::size_t maxEntries_;
  const char* const table_;
  const char* const keys_;
  net::SharedMutex mu_;
  std::map<Key, std::unique_ptr<FlowEntry<Record>>, std::less<>> flows_;
  bool warned_ = false;  // the bound was met and said so since the last sweep
};

}  // namespace lp::statistics
