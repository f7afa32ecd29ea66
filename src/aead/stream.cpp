#include "aead/stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lp::aead {
namespace {

constexpr std::size_t kOverhead = AEAD::kOverhead;
constexpr std::size_t kLenSize = 2 + kOverhead;                            // a sealed length
constexpr std::size_t kChunkMax = kLenSize + payloadSizeMask + kOverhead;  // 16,417 bytes
// The sealing side seals up to four chunks for one write of the connection: a read of the source
// that brought more than a chunk's worth, or a large write, costs one write (system call) rather
// than one per chunk. On the loopback road (bench/road, aes-128-gcm, medians of three quiet runs)
// that took a fifth off the peer's CPU per GiB downloaded and a tenth off localproxy's per GiB
// uploaded, and raised the transfer rates by 10-30%.
constexpr std::size_t kBatch = 4;
// The opening side reads ahead: one read of the connection may bring several chunks, which
// saves reads (system calls, on a socket). Messages (a sealed length, a sealed payload) are opened
// in place, so each must lie whole in the buffer, and none is ever moved: reads on from the data
// stop at kReadAhead, which leaves room for the rest of any message begun before it; a read that
// completes a message beyond it puts what follows at the front of the buffer (a scatter read).
// WriteTo hands the chunks that came together to one gathered write, which saves writes the same
// way. The buffer is allocated without being touched, so an idle connection keeps only the pages
// it used.
constexpr std::size_t kReadAhead = kBatch * kChunkMax;
constexpr std::size_t kReadBufSize = kReadAhead + kChunkMax;
// The most payloads of one gathered write (chunks of a few bytes can come many at a time).
constexpr std::size_t kWritePieces = 16;

std::error_code endOk(std::error_code ec) { return ec == net::Errc::eof ? std::error_code{} : ec; }

}  // namespace

// ---- writer ----

writer::writer(net::StreamConn& w, AEAD aead, const bool& cut)
    : w_(w),
      aead_(std::move(aead)),
      out_(std::make_unique_for_overwrite<std::byte[]>(kBatch * kChunkMax)),
      cut_(cut) {}

net::IoResult writer::seal(const std::byte* from, std::size_t size) {
  std::size_t len = 0;
  for (std::size_t at = 0; at < size; at += payloadSizeMask) {
    const std::size_t n = std::min(size - at, payloadSizeMask);
    std::byte* o = out_.get() + len;
    o[0] = static_cast<std::byte>(n >> 8);
    o[1] = static_cast<std::byte>(n & 0xFF);
    std::error_code ec = aead_.Seal(o, {o, 2}, nonce_);
    increment(nonce_);
    if (!ec) ec = aead_.Seal(o + kLenSize, {from != nullptr ? from + at : o + kLenSize, n}, nonce_);
    increment(nonce_);
    if (ec) return {ec, 0};
    len += kLenSize + n + kOverhead;
  }
  return {{}, len};
}

net::awaitable<net::IoResult> writer::Write(std::span<const std::byte> b) {
  std::size_t count = 0;
  while (!b.empty()) {
    if (cut_) co_return net::IoResult{net::Errc::timeout, count};
    const std::size_t n = std::min(b.size(), kBatch * payloadSizeMask);
    const net::IoResult sealed = seal(b.data(), n);
    if (sealed.ec) co_return net::IoResult{sealed.ec, count};
    count += n;
    net::IoResult w = co_await w_.writeAll({out_.get(), sealed.n});
    if (w.ec) co_return net::IoResult{w.ec, count};
    b = b.subspan(n);
  }
  co_return net::IoResult{{}, count};
}

net::awaitable<net::CopyResult> writer::ReadFrom(net::StreamConn& src) {
  // The source is read straight into the payload places of the chunks, which are sealed there:
  // one read and one write of kBatch chunks at most, and no copy of our own.
  std::array<std::span<std::byte>, kBatch> slots;
  for (std::size_t k = 0; k < kBatch; ++k)
    slots[k] = {out_.get() + k * kChunkMax + kLenSize, payloadSizeMask};
  std::int64_t count = 0;
  for (;;) {
    if (cut_) co_return net::CopyResult{net::Errc::timeout, count};
    net::IoResult r = co_await src.readSomeInto(slots);
    if (r.n > 0) {
      count += static_cast<std::int64_t>(r.n);
      const net::IoResult sealed = seal(nullptr, r.n);
      if (sealed.ec) co_return net::CopyResult{sealed.ec, count};
      net::IoResult w = co_await w_.writeAll({out_.get(), sealed.n});
      if (w.ec) co_return net::CopyResult{w.ec, count};
    }
    if (r.ec) co_return net::CopyResult{endOk(r.ec), count};
  }
}

// ---- reader ----

reader::reader(net::StreamConn& r, const bool& cut)
    : r_(r), buf_(std::make_unique_for_overwrite<std::byte[]>(kReadBufSize)), cut_(cut) {}

std::error_code reader::beforeRead(std::size_t n) {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ + n > kReadBufSize) {
    // Not reached while reads keep to their places (below); kept so that no message can ever
    // run past the buffer.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  std::error_code ec = std::exchange(pending_, {});
  if (!ec && cut_) ec = net::Errc::timeout;
  return ec ? exactReadError(ec) : ec;
}

reader::Places reader::readPlaces(std::size_t n) {
  std::byte* b = buf_.get();
  const std::size_t end = pos_ + n;  // of the message to complete
  const std::size_t on = std::max(end, kReadAhead);
  const std::size_t front = std::min(pos_, kReadAhead);
  if (end - end_ + front > on - end_)
    return Places{std::span(b + end_, end - end_), std::span(b, front)};
  return Places{std::span(b + end_, on - end_), std::span<std::byte>()};
}

std::error_code reader::afterRead(const net::IoResult& r, std::size_t n, const Places& at) {
  if (r.n > at[0].size()) {
    end_ += at[0].size();
    front_ = r.n - at[0].size();
  } else {
    end_ += r.n;
  }
  if (!r.ec) return {};
  if (end_ - pos_ >= n) {
    pending_ = r.ec;  // the bytes asked for are all here; the error waits its turn
    return {};
  }
  return exactReadError(r.ec);
}

std::error_code reader::exactReadError(std::error_code ec) const {
  // As an exact read: the stream ending before the first byte asked for is its end, after some
  // of them it is unexpected.
  if (ec == net::Errc::eof && end_ > pos_) return net::Errc::unexpected_eof;
  return ec;
}

net::awaitable<net::IoResult> reader::readSalt(std::size_t size) {
  saltSize_ = size;
  while (end_ - pos_ < size) {
    std::error_code ec = beforeRead(size);
    if (!ec) {
      const Places at = readPlaces(size);
      net::IoResult r = co_await r_.readSomeInto(at);
      ec = afterRead(r, size, at);
    }
    if (ec) co_return net::IoResult{ec, 0};
  }
  co_return net::IoResult{{}, size};
}

void reader::start(AEAD aead) {
  aead_ = std::move(aead);
  pos_ += saltSize_;
  started_ = true;
}

reader::Step reader::openBuffered() {
  for (;;) {
    if (pos_ == end_ && front_ != 0) {
      pos_ = 0;
      end_ = std::exchange(front_, 0);
    }
    const std::size_t need = payloadNeed_ != 0 ? payloadNeed_ : kLenSize;
    if (end_ - pos_ < need) return {{}, true, {}};
    std::byte* p = buf_.get() + pos_;
    std::error_code ec = aead_.Open(p, {p, need}, nonce_);
    increment(nonce_);
    if (ec) {
      failed_ = ec;
      return {ec, false, {}};
    }
    pos_ += need;
    if (payloadNeed_ != 0) {
      payloadNeed_ = 0;
      return {{}, false, {p, need - kOverhead}};
    }
    // The two top bits are reserved; they are ignored rather than refused.
    const std::size_t size =
        ((std::size_t{static_cast<std::uint8_t>(p[0])} << 8) | static_cast<std::uint8_t>(p[1])) &
        payloadSizeMask;
    payloadNeed_ = size + kOverhead;
  }
}

// The reads of the connection happen right here rather than in a helper coroutine: one frame
// fewer per chunk keeps the coroutine frames within Asio's per-thread recycling cache, so a
// chunk allocates nothing.
net::awaitable<reader::Chunk> reader::read() {
  for (;;) {
    const Step s = openBuffered();
    if (!s.more) co_return Chunk{s.ec, s.payload};
    const std::size_t need = payloadNeed_ != 0 ? payloadNeed_ : kLenSize;
    std::error_code ec = beforeRead(need);
    if (!ec) {
      const Places at = readPlaces(need);
      net::IoResult r = co_await r_.readSomeInto(at);
      ec = afterRead(r, need, at);
    }
    if (ec) co_return Chunk{ec, {}};
  }
}

net::awaitable<net::IoResult> reader::Read(std::span<std::byte> b) {
  if (leftover_.empty()) {
    for (;;) {
      if (failed_) co_return net::IoResult{failed_, 0};
      if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
      Chunk c = co_await read();
      if (c.ec) co_return net::IoResult{c.ec, 0};
      if (!c.payload.empty()) {
        leftover_ = c.payload;
        break;
      }
    }
  }
  const std::size_t m = std::min(b.size(), leftover_.size());
  std::memcpy(b.data(), leftover_.data(), m);
  leftover_ = leftover_.subspan(m);
  co_return net::IoResult{{}, m};
}

net::awaitable<net::CopyResult> reader::WriteTo(net::StreamConn& dst) {
  std::int64_t count = 0;
  while (!leftover_.empty()) {
    if (cut_) co_return net::CopyResult{net::Errc::timeout, count};
    net::IoResult w = co_await dst.writeAll(leftover_);
    count += static_cast<std::int64_t>(w.n);
    leftover_ = leftover_.subspan(std::min(w.n, leftover_.size()));
    if (w.ec) co_return net::CopyResult{w.ec, count};
  }
  std::array<std::span<const std::byte>, kWritePieces> pieces;
  for (;;) {
    if (failed_) co_return net::CopyResult{failed_, count};
    if (cut_) co_return net::CopyResult{net::Errc::timeout, count};
    const Chunk c = co_await read();
    std::error_code ec = c.ec;
    std::size_t k = 0;
    if (!c.payload.empty()) pieces[k++] = c.payload;
    // The chunks that came with it are opened in place too and leave in the same write.
    while (!ec && k < pieces.size()) {
      const Step s = openBuffered();
      if (s.more) break;
      ec = s.ec;
      if (!s.payload.empty()) pieces[k++] = s.payload;
    }
    if (k > 0) {
      net::IoResult w = co_await dst.writeAllOf(std::span(pieces).first(k));
      count += static_cast<std::int64_t>(w.n);
      if (w.ec) co_return net::CopyResult{w.ec, count};
    }
    if (ec) co_return net::CopyResult{endOk(ec), count};
  }
}

// ---- streamConn ----

streamConn::streamConn(std::unique_ptr<net::StreamConn> c, std::shared_ptr<const Cipher> cipher)
    : conn_(std::move(c)), cipher_(std::move(cipher)) {}

streamConn::~streamConn() = default;

void streamConn::cut() noexcept {
  cut_ = true;
  conn_->cut();
}

void streamConn::close() noexcept { conn_->close(); }

net::awaitable<std::error_code> streamConn::initReader() {
  if (!r_) r_ = std::make_unique<reader>(*conn_, cut_);
  net::IoResult s = co_await r_->readSalt(cipher_->SaltSize());
  if (s.ec) co_return s.ec;
  AeadResult d = cipher_->Decrypter(r_->salt());
  if (d.ec) co_return d.ec;
  r_->start(std::move(d.aead));
  co_return std::error_code{};
}

net::awaitable<std::error_code> streamConn::initWriter() {
  std::array<std::byte, 32> saltBuf{};
  const std::span<std::byte> salt = std::span(saltBuf).first(cipher_->SaltSize());
  std::error_code ec = g::randomBytes(salt);
  if (ec) co_return ec;
  AeadResult e = cipher_->Encrypter(salt);
  if (e.ec) co_return e.ec;
  net::IoResult w = co_await conn_->writeAll(salt);
  if (w.ec) co_return w.ec;  // no writer: the next write starts over with a new salt
  w_ = std::make_unique<writer>(*conn_, std::move(e.aead), cut_);
  co_return std::error_code{};
}

net::awaitable<net::IoResult> streamConn::readSome(std::span<std::byte> out) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (out.empty()) co_return net::IoResult{};
  if (!r_ || !r_->started()) {
    std::error_code ec = co_await initReader();
    if (ec) co_return net::IoResult{ec, 0};
  }
  co_return co_await r_->Read(out);
}

net::awaitable<net::IoResult> streamConn::writeAll(std::span<const std::byte> in) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (!w_) {
    std::error_code ec = co_await initWriter();
    if (ec) co_return net::IoResult{ec, 0};
  }
  co_return co_await w_->Write(in);
}

net::awaitable<std::error_code> streamConn::shutdownSend() {
  if (cut_) co_return net::Errc::timeout;
  if (!w_) {
    std::error_code ec = co_await initWriter();
    if (ec) co_return ec;
  }
  co_return co_await conn_->shutdownSend();
}

net::awaitable<net::CopyResult> streamConn::readFrom(net::StreamConn& src) {
  if (cut_) co_return net::CopyResult{net::Errc::timeout, 0};
  if (!w_) {
    std::error_code ec = co_await initWriter();
    if (ec) co_return net::CopyResult{ec, 0};
  }
  co_return co_await w_->ReadFrom(src);
}

net::awaitable<net::CopyResult> streamConn::writeTo(net::StreamConn& dst) {
  if (cut_) co_return net::CopyResult{net::Errc::timeout, 0};
  if (!r_ || !r_->started()) {
    std::error_code ec = co_await initReader();
    if (ec) co_return net::CopyResult{ec, 0};  // even end of stream: no salt is a failure
  }
  co_return co_await r_->WriteTo(dst);
}

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<streamConn>(std::move(c), std::move(cipher));
}

}  // namespace lp::aead
