/*
 * Supplies the default transfers of a stream connection and the loops they rest on. readFrom and
 * writeTo run the same copyBuffered loop with the two ends swapped, and the scatter and gather
 * defaults fall back on readSome and writeAll. An implementation therefore gets bulk copying from
 * those two operations alone, and can override a default where it has a faster way.
 */
#include "net/stream_conn.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace lp::net {
namespace {
constexpr std::size_t kCopyBufSize = 64 * 1024;
}

awaitable<CopyResult> copyBuffered(StreamConn& dst, StreamConn& src, std::span<std::byte> buf) {
  CopyResult res;
  for (;;) {
    IoResult r = co_await src.readSome(buf);
    // Bytes are passed on before the read's error is examined, so data that arrives together with
    // an error is not lost.
    if (r.n > 0) {
      IoResult w = co_await dst.writeAll(buf.first(r.n));
      res.n += static_cast<std::int64_t>(w.n);
      if (w.ec) {
        res.ec = w.ec;
        co_return res;
      }
    }
    if (r.ec) {
      if (r.ec != Errc::eof) res.ec = r.ec;
      co_return res;
    }
  }
}

awaitable<IoResult> StreamConn::readSomeInto(std::span<const std::span<std::byte>> pieces) {
  // Only the first non-empty piece is read into: going on to the next could wait for data while
  // bytes already received are held back.
  for (const std::span<std::byte> p : pieces)
    if (!p.empty()) co_return co_await readSome(p);
  co_return IoResult{};
}

awaitable<IoResult> StreamConn::writeAllOf(std::span<const std::span<const std::byte>> pieces) {
  std::size_t n = 0;
  for (const std::span<const std::byte> p : pieces) {
    if (p.empty()) continue;
    IoResult w = co_await writeAll(p);
    n += w.n;
    if (w.ec) co_return IoResult{w.ec, n};
  }
  co_return IoResult{{}, n};
}

awaitable<std::error_code> StreamConn::shutdownSend() {
  co_return std::make_error_code(std::errc::operation_not_supported);
}

awaitable<CopyResult> StreamConn::readFrom(StreamConn& src) {
  // The buffer may start uninitialised because copyBuffered forwards only the bytes just read.
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufSize);
  co_return co_await copyBuffered(*this, src, {buf.get(), kCopyBufSize});
}

awaitable<CopyResult> StreamConn::writeTo(StreamConn& dst) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufSize);
  co_return co_await copyBuffered(dst, *this, {buf.get(), kCopyBufSize});
}

std::size_t scatterCopy(std::span<const std::span<std::byte>> pieces,
                        std::span<const std::byte> from) noexcept {
  std::size_t n = 0;
  for (const std::span<std::byte> p : pieces) {
    // With pieces of 4 and 8 bytes and 6 bytes in from, this copies 4, then 2, and returns 6. Once
    // from is used up, m is 0 for the remaining pieces.
    const std::size_t m = std::min(p.size(), from.size() - n);
    if (m > 0) std::memcpy(p.data(), from.data() + n, m);
    n += m;
  }
  return n;
}

awaitable<IoResult> readFull(StreamConn& c, std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    IoResult r = co_await c.readSome(out.subspan(got));
    got += r.n;
    if (r.ec) {
      // An end after 3 of 8 bytes becomes unexpected_eof, while one before any byte stays eof. An
      // error that comes with the last wanted byte is dropped, because the request was met in
      // full.
      if (r.ec == Errc::eof && got > 0 && got < out.size()) r.ec = Errc::unexpected_eof;
      if (got == out.size()) break;
      co_return IoResult{r.ec, got};
    }
  }
  co_return IoResult{{}, got};
}

}  // namespace lp::net
