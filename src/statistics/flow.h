// Byte counters by protocol and direction. All arithmetic wraps modulo 2^64.
#pragma once

#include <cstdint>
#include <string>

namespace lp::statistics {

struct Flow {
  std::uint64_t TcpRx = 0;
  std::uint64_t TcpTx = 0;
  std::uint64_t UdpRx = 0;
  std::uint64_t UdpTx = 0;

  // Counter by counter, this minus b.
  Flow Sub(const Flow& b) const noexcept {
    return {TcpRx - b.TcpRx, TcpTx - b.TcpTx, UdpRx - b.UdpRx, UdpTx - b.UdpTx};
  }
  std::uint64_t Tcp() const noexcept { return TcpRx + TcpTx; }
  std::uint64_t Udp() const noexcept { return UdpRx + UdpTx; }
  // Tests the two (wrapping) sums, not the four counters.
  bool IsEmpty() const noexcept { return Tcp() == 0 && Udp() == 0; }

  friend bool operator==(const Flow&, const Flow&) = default;
};

// {"tcp_rx":…,"tcp_tx":…,"udp_rx":…,"udp_tx":…}
void AppendJSON(std::string& out, const Flow& f);
std::string ToJSON(const Flow& f);

}  // namespace lp::statistics
