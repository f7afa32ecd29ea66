#include "net/stream_conn.h"

#include <memory>

namespace lp::net {
namespace {
constexpr std::size_t kCopyBufSize = 64 * 1024;
}

awaitable<CopyResult> copyBuffered(StreamConn& dst, StreamConn& src, std::span<std::byte> buf) {
  CopyResult res;
  for (;;) {
    IoResult r = co_await src.readSome(buf);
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

awaitable<CopyResult> StreamConn::readFrom(StreamConn& src) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufSize);
  co_return co_await copyBuffered(*this, src, {buf.get(), kCopyBufSize});
}

awaitable<CopyResult> StreamConn::writeTo(StreamConn& dst) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufSize);
  co_return co_await copyBuffered(dst, *this, {buf.get(), kCopyBufSize});
}

awaitable<IoResult> readFull(StreamConn& c, std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    IoResult r = co_await c.readSome(out.subspan(got));
    got += r.n;
    if (r.ec) {
      if (r.ec == Errc::eof && got > 0 && got < out.size()) r.ec = Errc::unexpected_eof;
      if (got == out.size()) break;
      co_return IoResult{r.ec, got};
    }
  }
  co_return IoResult{{}, got};
}

}  // namespace lp::net
