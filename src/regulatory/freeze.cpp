/*
 * Defines the single process-wide set of strings declared in the header.
 */
#include "regulatory/freeze.h"

namespace lp::regulatory {

std::unordered_set<std::string> freezeUids;

}  // namespace lp::regulatory
