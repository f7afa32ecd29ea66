// The proxy runs: one io thread carries every listener, connection and association; the control
// server's handlers reach it from their own threads through these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/cipher.h"
#include "g/kdtoken.h"

namespace lp::ss {

// The process-wide tagging state. Published as one immutable snapshot, so a connection in its
// handshake sees either the old or the new state whole, never a mix.
struct TagState {
  std::uint64_t ClientUid = 0;
  g::KdToken KdTokenSt;
  std::string KdToken;  // empty until the first successful start
};

void SetTagState(TagState state);
std::shared_ptr<const TagState> CurrentTagState();

// Starts SocksLocal and UdpSocksLocal for one run on the io thread and returns the run's cancel
// function, which ends both listeners (connections already relaying carry on to their own end).
std::function<void()> StartRun(std::string localAddr, std::string serverAddr,
                               std::shared_ptr<const core::Cipher> cipher);

}  // namespace lp::ss
