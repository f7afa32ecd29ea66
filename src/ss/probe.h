// A measurement of the current run's server from here: the time to open a TCP connection to it,
// and the time to the first byte of the answer to a plain HTTP GET sent through the tunnel (the
// run's cipher, the target tagged as on every connection), with the answer's status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

namespace lp::ss {

// At most this many probes run at once; more are refused, not queued.
inline constexpr int kMaxProbes = 4;
// The longest status line read; a longer first line is cut there.
inline constexpr std::size_t kMaxStatusLine = 1024;

struct ProbeUrl {
  std::string host;  // a name or an address literal, without brackets
  std::uint16_t port = 80;
  std::string authority;  // host[:port] as the URL has it: the Host header
  std::string path;       // path and query, from "/"; the fragment dropped
};

struct ParsedUrl {
  ProbeUrl url;
  std::string error;  // empty when the text is an http://host[:port]/path URL
};

// Accepts http://host[:port][/path][?query][#fragment] only: no other scheme, no user name or
// password, no blank or control character (the text goes into the request line as it is).
ParsedUrl ParseProbeUrl(std::string_view text);

enum class ProbeOutcome { ok, notRunning, busy, failed, timedOut };

struct ProbeReply {
  ProbeOutcome outcome = ProbeOutcome::failed;
  std::string error = {};   // what went wrong (failed, timedOut)
  std::string server = {};  // the run's server, host:port
  double connectMs = 0;
  double firstByteMs = 0;  // from sending the request to the first byte of the answer
  std::string statusLine = {};
};

// Runs one probe through the current run of the live view within `timeout`. Call on the io
// thread, ex being its executor; done is called exactly once, there (at once when no run is
// current or kMaxProbes run). The timeout answers at once; the probe's sockets are cut then,
// and it counts against kMaxProbes until its work has unwound.
void StartProbe(asio::any_io_executor ex, ProbeUrl url, std::chrono::milliseconds timeout,
                std::function<void(ProbeReply)> done);

}  // namespace lp::ss
