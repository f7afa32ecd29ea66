/*
 * Produces reproducible test bytes and pushes them through connections. The round trip spawns
 * three coroutines on the caller's io_context, one for the client and one for each direction of
 * the server, so neither direction has to wait for the other. They fill one shared result, which
 * is returned when the context runs out of work or its time bound passes.
 */
#include "support/streams.h"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/memory_conn.h"

namespace lp::test {

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> b(n);
  // The i >> 9 term moves the sequence on by one every 512 bytes; without it the bytes would
  // repeat every 256. With seed 1, byte 0 is 11 and byte 512 is 12.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte((i * 29 + seed * 11 + (i >> 9)) & 0xFF);
  return b;
}

std::string patternText(std::size_t n, unsigned seed) { return text(pattern(n, seed)); }

net::awaitable<ReadAll> readAll(net::StreamConn& c, std::size_t bufSize) {
  ReadAll out;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    net::IoResult r = co_await c.readSome(buf);
    // Kept before the error is looked at, so bytes delivered together with an error still count.
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.ec) {
      out.ec = r.ec;
      co_return out;
    }
  }
}

RoundTrip roundTrip(asio::io_context& io, net::StreamConn& client, net::StreamConn& server,
                    std::span<const std::byte> first, const std::vector<std::byte>& up,
                    std::size_t upRead, const std::vector<std::byte>& down) {
  RoundTrip t;
  t.downGot.resize(down.size());
  ScriptedConn upSink;
  asio::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        if (!first.empty()) t.firstWrite = (co_await client.writeAll(first)).ec;
        ScriptedConn src(up, upRead);
        t.upCopy = (co_await client.readFrom(src)).ec;
        t.downRead = (co_await net::readFull(client, t.downGot)).ec;
        client.close();
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> net::awaitable<void> { t.upArrived = co_await server.writeTo(upSink); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> net::awaitable<void> { co_await server.writeAll(down); }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  // stopped() holds only when the context ran out of work, not when the bound passed.
  t.finished = io.stopped();
  t.upGot = upSink.written();
  return t;
}

}  // namespace lp::test
