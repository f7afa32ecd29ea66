// The bodies of /start and /kill and the field tables that decode them (decode.h). The tables
// point into the record they are made for.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "cmds/windows/http/decode.h"

namespace lp::http {

struct StartReq {
  std::string ServerAddr;
  std::int32_t ServerPort = 0;
  std::string Method;
  std::string Password;
  std::string LocalAddr;
  std::int32_t LocalPort = 0;
  std::uint64_t Uid = 0;
  std::int64_t Cid = 0;
  std::int32_t BwLimit = 0;
  // Ready connections to the server (0-16, 0 turns them off); left at kUnset when not given.
  std::int32_t SpareConns = kUnset;

  static constexpr std::int32_t kUnset = std::numeric_limits<std::int32_t>::min();
};

struct KillReq {
  std::string Url;
  std::string Ip;
  std::string Sid;
  std::string Type;
  std::string Uniq;
};

std::array<Field, 10> startFields(StartReq& r);
std::array<Field, 5> killFields(KillReq& r);

}  // namespace lp::http
