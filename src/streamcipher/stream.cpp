#include "streamcipher/stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "g/crypt.h"

namespace lp::streamcipher {
namespace {

std::error_code endOk(std::error_code ec) { return ec == net::Errc::eof ? std::error_code{} : ec; }

// What each direction holds: the wrapped connection, its keystream, its buffers and the wrapper's
// cut. The small buffer lives in the direction itself; the full one is allocated (without being
// touched, so it costs only the pages used) when bulk data first needs it, and kept.
class Direction {
 public:
  Direction(net::StreamConn& c, Stream s, const bool& cut)
      : c_(c), stream_(std::move(s)), cut_(cut) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

 protected:
  std::span<std::byte> buf() noexcept {
    return full_ ? std::span(full_.get(), bufSize) : std::span<std::byte>(small_);
  }
  void grow() {
    if (!full_) full_ = std::make_unique_for_overwrite<std::byte[]>(bufSize);
  }

  net::StreamConn& c_;
  Stream stream_;
  const bool& cut_;
  std::unique_ptr<std::byte[]> full_;
  std::array<std::byte, kSmallBufSize> small_;
};

// Room for the IV of any method, and the place of c's in it; empty where c's would not fit.
using IVBuf = std::array<std::byte, kMaxIVSize>;
std::span<std::byte> ivPlace(IVBuf& buf, const Cipher& c) noexcept {
  return c.IVSize() > buf.size() ? std::span<std::byte>() : std::span(buf).first(c.IVSize());
}

}  // namespace

// ---- writer ----

class writer final : Direction {
 public:
  using Direction::Direction;

  net::awaitable<net::IoResult> Write(std::span<const std::byte> b);
  net::awaitable<net::CopyResult> ReadFrom(net::StreamConn& src);
};

net::awaitable<net::IoResult> writer::Write(std::span<const std::byte> b) {
  std::size_t count = 0;
  while (!b.empty()) {
    if (cut_) co_return net::IoResult{net::Errc::timeout, count};
    if (b.size() > kSmallBufSize) grow();
    const std::span<std::byte> out = buf();
    const std::size_t n = std::min(b.size(), out.size());
    std::error_code ec = stream_.XORKeyStream(out.data(), b.first(n));
    if (ec) co_return net::IoResult{ec, count};
    count += n;
    net::IoResult w = co_await c_.writeAll(out.first(n));
    if (w.ec) co_return net::IoResult{w.ec, count};
    b = b.subspan(n);
  }
  co_return net::IoResult{{}, count};
}

net::awaitable<net::CopyResult> writer::ReadFrom(net::StreamConn& src) {
  std::int64_t count = 0;
  for (;;) {
    if (cut_) co_return net::CopyResult{net::Errc::timeout, count};
    const std::span<std::byte> in = buf();
    net::IoResult r = co_await src.readSome(in);
    if (r.n > 0) {
      count += static_cast<std::int64_t>(r.n);
      std::error_code ec = stream_.XORKeyStream(in.data(), in.first(r.n));
      if (ec) co_return net::CopyResult{ec, count};
      net::IoResult w = co_await c_.writeAll(in.first(r.n));
      if (w.ec) co_return net::CopyResult{w.ec, count};
    }
    if (r.ec) co_return net::CopyResult{endOk(r.ec), count};
    if (r.n == in.size()) grow();  // a read that fills the small buffer means bulk data
  }
}

// ---- reader ----

class reader final : Direction {
 public:
  using Direction::Direction;

  net::awaitable<net::IoResult> Read(std::span<std::byte> b);
  net::awaitable<net::CopyResult> WriteTo(net::StreamConn& dst);
};

net::awaitable<net::IoResult> reader::Read(std::span<std::byte> b) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  net::IoResult r = co_await c_.readSome(b);
  if (r.ec) co_return net::IoResult{r.ec, 0};
  std::error_code ec = stream_.XORKeyStream(b.data(), b.first(r.n));
  if (ec) co_return net::IoResult{ec, 0};
  co_return r;
}

net::awaitable<net::CopyResult> reader::WriteTo(net::StreamConn& dst) {
  std::int64_t count = 0;
  for (;;) {
    const std::span<std::byte> in = buf();
    net::IoResult r = co_await Read(in);
    if (r.n > 0) {
      net::IoResult w = co_await dst.writeAll(in.first(r.n));
      count += static_cast<std::int64_t>(w.n);
      if (w.ec) co_return net::CopyResult{w.ec, count};
    }
    if (r.ec) co_return net::CopyResult{endOk(r.ec), count};
    if (r.n == in.size()) grow();  // a read that fills the small buffer means bulk data
  }
}

// ---- conn ----

conn::conn(std::unique_ptr<net::StreamConn> c, std::shared_ptr<const Cipher> cipher)
    : conn_(std::move(c)), cipher_(std::move(cipher)) {}

conn::~conn() = default;

void conn::cut() noexcept {
  cut_ = true;
  conn_->cut();
}

net::awaitable<std::error_code> conn::initReader() {
  IVBuf ivBuf;
  const std::span<std::byte> iv = ivPlace(ivBuf, *cipher_);
  if (iv.empty()) co_return g::CryptErrc::primitive_failed;  // no method's IV
  net::IoResult r = co_await net::readFull(*conn_, iv);
  if (r.ec) co_return r.ec;
  StreamResult s = cipher_->Decrypter(iv);
  if (s.ec) co_return s.ec;
  r_ = std::make_unique<reader>(*conn_, std::move(s.stream), cut_);
  co_return std::error_code{};
}

net::awaitable<std::error_code> conn::initWriter() {
  IVBuf ivBuf;
  const std::span<std::byte> iv = ivPlace(ivBuf, *cipher_);
  if (iv.empty()) co_return g::CryptErrc::primitive_failed;  // no method's IV
  std::error_code ec = g::randomBytes(iv);
  if (ec) co_return ec;
  StreamResult s = cipher_->Encrypter(iv);
  if (s.ec) co_return s.ec;
  net::IoResult w = co_await conn_->writeAll(iv);
  if (w.ec) co_return w.ec;  // no writer: the next write starts over with a new IV
  w_ = std::make_unique<writer>(*conn_, std::move(s.stream), cut_);
  co_return std::error_code{};
}

net::awaitable<net::IoResult> conn::readSome(std::span<std::byte> out) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (out.empty()) co_return net::IoResult{};
  if (!r_) {
    std::error_code ec = co_await initReader();
    if (ec) co_return net::IoResult{ec, 0};
  }
  co_return co_await r_->Read(out);
}

net::awaitable<net::IoResult> conn::writeAll(std::span<const std::byte> in) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (!w_) {
    std::error_code ec = co_await initWriter();
    if (ec) co_return net::IoResult{ec, 0};
  }
  co_return co_await w_->Write(in);
}

net::awaitable<std::error_code> conn::shutdownSend() {
  if (cut_) co_return net::Errc::timeout;
  if (!w_) {
    std::error_code ec = co_await initWriter();
    if (ec) co_return ec;
  }
  co_return co_await conn_->shutdownSend();
}

net::awaitable<net::CopyResult> conn::readFrom(net::StreamConn& src) {
  if (cut_) co_return net::CopyResult{net::Errc::timeout, 0};
  if (!w_) {
    std::error_code ec = co_await initWriter();
    if (ec) co_return net::CopyResult{ec, 0};
  }
  co_return co_await w_->ReadFrom(src);
}

net::awaitable<net::CopyResult> conn::writeTo(net::StreamConn& dst) {
  if (cut_) co_return net::CopyResult{net::Errc::timeout, 0};
  if (!r_) {
    std::error_code ec = co_await initReader();
    if (ec) co_return net::CopyResult{ec, 0};  // even end of stream: no IV is a failure
  }
  co_return co_await r_->WriteTo(dst);
}

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<conn>(std::move(c), std::move(cipher));
}

}  // namespace lp::streamcipher
