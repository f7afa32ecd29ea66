// The proxy runs: one io thread carries every listener, connection and association; the control
// server reaches it from its own thread through these functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "core/cipher.h"
#include "g/kdtoken.h"
#include "ss/upstream.h"

namespace lp::ss {

// The process-wide tagging state. Published as one immutable snapshot, so a connection in its
// handshake sees either the old or the new state whole, never a mix.
struct TagState {
  std::uint64_t ClientUid = 0;
  g::KdToken KdTokenSt;
  std::string KdToken;  // empty until the first successful start
  // The key that seals KdToken, derived from the key text once when the state is set (the
  // text's changes reach the next run), so a connection only draws its IV and seals.
  std::array<std::byte, 16> SealKey{};
};

// Publishes state, with its sealing key derived from SdkCryptKeyText() (ss/tag.h).

void SetTagState(TagState state);
std::shared_ptr<const TagState> CurrentTagState();

struct StartResult {
  std::error_code ec;            // why the run could not start (already logged)
  std::function<void()> cancel;  // when it started: ends both listeners of the run
};

// Opens the run's TCP listener and UDP socket on local (localAddr is the same as the request
// wrote it, for the log and the live view) on the io thread (no lookup happens here) and calls
// done there with the outcome; callable from any thread, it never waits, so a caller on another
// io_context hands the outcome back to its own executor. When both are open, publishes tag as
// the tagging state, lists the run in the live view (live/registry.h) with its addresses and
// method name until it is cancelled, starts SocksLocal and UdpSocksLocal on them and gives the
// run's cancel function (connections already relaying carry on to their own end after it; the
// server's ready connections close with it). Otherwise closes what did open, changes nothing and
// gives the error.
void BeginRun(asio::ip::tcp::endpoint local, std::string localAddr, std::string serverAddr,
              std::shared_ptr<const core::Cipher> cipher, TagState tag, std::string method,
              UpstreamOptions upstream, std::function<void(StartResult)> done);

// The io thread's executor (the thread starts on first use): other threads post work to it.
asio::any_io_executor IoExecutor();

}  // namespace lp::ss
