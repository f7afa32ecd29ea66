#pragma once

#include <string>
#include <unordered_set>

namespace lp::regulatory {

// Made empty at start. Nothing fills or reads it yet; whoever does must add a lock.
extern std::unordered_set<std::string> freezeUids;

}  // namespace lp::regulatory
