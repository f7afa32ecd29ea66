// The live view's routes: traffic, open connections and their closing, the server probe, and the
// page. Coroutines from the request body to the reply, on the control server's thread; each
// reaches the proxy's io thread by posting to it and awaits its answer within a bound.
//
// Answers carry addresses, counts and times only: never a password, key, token or identity.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cmds/windows/http/envelope.h"
#include "live/registry.h"

namespace lp::http {

struct Answer {
  int httpStatus = 200;
  Envelope envelope;
};

// POST /traffic, /connections, /connections/close {"id": N}, /probe {"url", "timeout_ms"}.
asio::awaitable<Answer> liveTraffic();
asio::awaitable<Answer> liveConnections();
asio::awaitable<Answer> liveCloseConnection(std::string body);
asio::awaitable<Answer> liveProbe(std::string body);

// The probe's timeout range and default, in milliseconds.
inline constexpr int kProbeTimeoutMinMs = 1;
inline constexpr int kProbeTimeoutMaxMs = 30000;
inline constexpr int kProbeTimeoutDefaultMs = 5000;

// The data objects of /traffic and /connections (exposed for tests).
std::string TrafficJson(const live::TrafficView& v);
std::string ConnectionsJson(std::int64_t nowMs, const std::vector<live::ConnView>& list);

// GET of the page: "/" and the two files it loads. The page loads nothing from elsewhere and
// runs no inline script, so the policy allows only this origin's own script, style and fetches.
struct PageAsset {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};
const std::vector<PageAsset>& PageAssets();
// Headers every page answer carries (the Content-Security-Policy among them).
const std::vector<std::pair<std::string_view, std::string_view>>& PageHeaders();

}  // namespace lp::http
