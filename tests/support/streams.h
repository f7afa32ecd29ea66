// Stream helpers shared by the suites: reproducible test bytes, reading a connection to its end,
// and a round trip through two ends of an in-memory pipe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

#include "net/stream_conn.h"

namespace lp::test {

// n bytes that differ from seed to seed and do not repeat with any short period.
std::vector<std::byte> pattern(std::size_t n, unsigned seed = 1);
std::string patternText(std::size_t n, unsigned seed = 1);

// What reading a connection to its end saw: every byte, then the error that ended it (Errc::eof
// for a clean end).
struct ReadAll {
  std::vector<std::byte> data;
  std::error_code ec;
};

// Reads with readSome, through a buffer of bufSize bytes, until an error.
net::awaitable<ReadAll> readAll(net::StreamConn& c, std::size_t bufSize = 16384);

// Both directions at once between the client and server ends of a connection (wrappers over a
// pipe made on io): the client writes `first` (unless empty), copies `up` from a source that serves
// reads of upRead bytes, then reads all of `down` and closes; meanwhile the server writes `down`
// and copies what arrives into a sink until the end. Bounded: io runs for at most 10 s.
struct RoundTrip {
  bool finished = false;  // everything ended within the bound
  std::error_code firstWrite, upCopy, downRead;
  net::CopyResult upArrived;       // the server's copy into its sink
  std::vector<std::byte> upGot;    // what the server's sink received
  std::vector<std::byte> downGot;  // what the client read
};
RoundTrip roundTrip(asio::io_context& io, net::StreamConn& client, net::StreamConn& server,
                    std::span<const std::byte> first, const std::vector<std::byte>& up,
                    std::size_t upRead, const std::vector<std::byte>& down);

}  // namespace lp::test
