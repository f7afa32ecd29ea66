#include "streamcipher/stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "g/crypt.h"

namespace lp::streamcipher {
namespace {

std::error_code endOk(std::error_code ec) { return ec == net::Errc::eof ? std::error_code{} : ec; }

// What each direction holds: its keystream, its buffers and the wrapper's cut. The small buffer
// lives in the direction itself; the full one is allocated (without being touched, so it costs
// only the pages used) when bulk data first needs it, and kept.
class Direction {
 public:
  Direction(Stream s, const bool& cut) : stream_(std::move(s)), cut_(cut) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

 protected:
  std::span<std::byte> buf() noexcept {
    return full_ ? std::span(full_.get(), bufSize) : std::span<std::byte>(small_);
  }
  void grow() {
    if (!full_) full_ = std::make_unique_for_overwrite<std::byte[]>(bufSize);
  }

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
  writer(framing::HeaderFirst& out, Stream s, const bool& cut)
      : Direction(std::move(s), cut), c_(out) {}

  net::awaitable<net::IoResult> Write(std::span<const std::span<const std::byte>> pieces);
  net::awaitable<net::CopyResult> ReadFrom(net::StreamConn& src);

 private:
  framing::HeaderFirst& c_;  // the IV goes with the first write
};

net::awaitable<net::IoResult> writer::Write(std::span<const std::span<const std::byte>> pieces) {
  std::size_t all = 0;
  for (const auto& p : pieces) all += p.size();
  if (all > kSmallBufSize) grow();
  const std::span<std::byte> out = buf();
  std::size_t count = 0;
  std::size_t used = 0;  // of the buffer, by bytes not yet written
  for (std::span<const std::byte> b : pieces) {
    while (!b.empty()) {
      if (cut_) co_return net::IoResult{net::Errc::timeout, count};
      if (used == out.size()) {
        net::IoResult w = co_await c_.write(out.first(used));
        if (w.ec) co_return net::IoResult{w.ec, count};
        used = 0;
      }
      const std::size_t n = std::min(b.size(), out.size() - used);
      std::error_code ec = stream_.XORKeyStream(out.data() + used, b.first(n));
      if (ec) co_return net::IoResult{ec, count};
      used += n;
      count += n;
      b = b.subspan(n);
    }
  }
  if (used > 0) {
    net::IoResult w = co_await c_.write(out.first(used));
    if (w.ec) co_return net::IoResult{w.ec, count};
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
      net::IoResult w = co_await c_.write(in.first(r.n));
      if (w.ec) co_return net::CopyResult{w.ec, count};
    }
    if (r.ec) co_return net::CopyResult{endOk(r.ec), count};
    if (r.n == in.size()) grow();  // a read that fills the small buffer means bulk data
  }
}

// ---- reader ----

class reader final : Direction {
 public:
  reader(net::StreamConn& in, Stream s, const bool& cut) : Direction(std::move(s), cut), c_(in) {}

  // Made once the IV has come.
  bool started() const noexcept { return true; }
  net::awaitable<net::IoResult> Read(std::span<std::byte> b);
  net::awaitable<net::CopyResult> WriteTo(net::StreamConn& dst);

 private:
  net::StreamConn& c_;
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

// ---- the family's two sides, for the shared wrapper ----

static_assert(kMaxIVSize <= framing::HeaderFirst::kMaxSize, "every IV fits the header");

std::error_code StreamFraming::newWriter(std::unique_ptr<Writer>& w, framing::HeaderFirst& out,
                                         const Cipher& c, const bool& cut) {
  StreamResult s = c.Encrypter(out.header());
  if (s.ec) return s.ec;
  w = std::make_unique<writer>(out, std::move(s.stream), cut);
  return {};
}

net::awaitable<std::error_code> StreamFraming::startReader(std::unique_ptr<Reader>& r,
                                                           net::StreamConn& in, const Cipher& c,
                                                           const bool& cut) {
  IVBuf ivBuf;
  const std::span<std::byte> iv = ivPlace(ivBuf, c);
  if (iv.empty()) co_return g::CryptErrc::primitive_failed;  // no method's IV
  net::IoResult got = co_await net::readFull(in, iv);
  if (got.ec) co_return got.ec;
  StreamResult s = c.Decrypter(iv);
  if (s.ec) co_return s.ec;
  r = std::make_unique<reader>(in, std::move(s.stream), cut);
  co_return std::error_code{};
}

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<conn>(std::move(c), std::move(cipher));
}

}  // namespace lp::streamcipher

template class lp::framing::CipherStreamConn<lp::streamcipher::StreamFraming>;
