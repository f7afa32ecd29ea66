/*
 * Appends the four byte counters to a string as one JSON object, so that callers can nest it in
 * larger records.
 */
#include "statistics/flow.h"

#include <fmt/format.h>

#include <iterator>

namespace lp::statistics {

void AppendJSON(std::string& out, const Flow& f) {
  // Doubled braces are fmt's escape for literal ones.
  fmt::format_to(std::back_inserter(out), R"({{"tcp_rx":{},"tcp_tx":{},"udp_rx":{},"udp_tx":{}}})",
                 f.TcpRx, f.TcpTx, f.UdpRx, f.UdpTx);
}

std::string ToJSON(const Flow& f) {
  std::string out;
  AppendJSON(out, f);
  return out;
}

}  // namespace lp::statistics
