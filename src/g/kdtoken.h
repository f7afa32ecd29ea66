// The partner token record: who a connection belongs to, sealed into every tagged target.
#pragma once

#include <cstdint>
#include <string>

namespace lp::g {

struct KdToken {
  std::uint64_t Uid = 0;
  std::int64_t CompanyID = 0;
  std::int32_t BandwidthLimit = 0;

  // Compact JSON: {"uid":1001,"cid":7,"bw_limit":2}
  std::string Json() const {
    return "{\"uid\":" + std::to_string(Uid) + ",\"cid\":" + std::to_string(CompanyID) +
           ",\"bw_limit\":" + std::to_string(BandwidthLimit) + "}";
  }
};

}  // namespace lp::g
