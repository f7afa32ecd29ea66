// Request bodies of the control API's /start and /kill, decoded with the routes' own field tables.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmds/windows/http/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  lp::http::StartReq start;
  (void)lp::http::DecodeJson(body, "StartReq", lp::http::startFields(start));
  lp::http::KillReq kill;
  (void)lp::http::DecodeJson(body, "killReq", lp::http::killFields(kill));
  return 0;
}
