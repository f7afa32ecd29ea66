#include "aead/stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "g/crypt.h"

namespace lp::aead {
namespace {

// The sealing side seals up to four chunks for one write of the connection: a read of the source
// that brought more than a chunk's worth, or a large write, costs one write (system call) rather
// than one per chunk. On the loopback road (bench/road/run.sh, its bulk download and upload
// rows) that took CPU off both ends per GiB and raised the transfer rates.
constexpr std::size_t kBatch = 4;
// The opening side reads ahead: one read of the connection may bring several chunks, which
// saves reads (system calls, on a socket). Messages (a sealed length, a sealed payload) are opened
// in place, so each must lie whole in the buffer, and none is ever moved: reads on from the data
// stop at kReadAhead, which leaves room for the rest of any message begun before it; a read that
// completes a message beyond it puts what follows at the front of the buffer (a scatter read).
// WriteTo hands the chunks that came together to one gathered write, which saves writes the same
// way. Before that buffer, a direction reads into its small one (below).
constexpr std::size_t kReadAhead = kBatch * kMaxChunkSize;
constexpr std::size_t kReadBufSize = kReadAhead + kMaxChunkSize;
// Most connections move a few KB: the salt, a target address, a request and its answer fit in
// each direction's small buffer, which lives in the reader or writer itself. The full buffer is
// allocated (without being touched, so it costs only the pages used) when bulk data first needs
// it, and kept: after that the bulk path is the same as if it had been there from the start.
static_assert(kMaxSaltSize + kSealedLengthSize + AEAD::kOverhead < kSmallBufSize &&
                  kSmallPayload < payloadSizeMask,
              "the small buffer holds a salt and a short chunk, the full one any chunk");
// The most payloads of one gathered write (chunks of a few bytes can come many at a time).
constexpr std::size_t kWritePieces = 16;

std::error_code endOk(std::error_code ec) { return ec == net::Errc::eof ? std::error_code{} : ec; }

}  // namespace

// ---- writer ----

class writer {
 public:
  writer(net::StreamConn& w, AEAD aead, const bool& cut)
      : w_(w), sealer_(std::move(aead)), cut_(cut) {}
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Seals b as chunks of at most 16383 bytes, up to kBatch per write; an empty b sends nothing.
  net::awaitable<net::IoResult> Write(std::span<const std::byte> b);
  // Reads src until it ends; each read (up to kBatch chunks' worth) becomes the chunks of its
  // bytes, written at once. Until a read fills the small buffer's one chunk, reads take at most
  // that much.
  net::awaitable<net::CopyResult> ReadFrom(net::StreamConn& src);

 private:
  using Slots = std::array<std::span<std::byte>, kBatch>;
  std::byte* out() noexcept { return full_ ? full_.get() : small_.data(); }
  void grow() {
    if (!full_) full_ = std::make_unique_for_overwrite<std::byte[]>(kBatch * kMaxChunkSize);
  }
  // The payload places of the present buffer; returns how many there are.
  std::size_t slots(Slots& s) noexcept;

  net::StreamConn& w_;
  ChunkSealer sealer_;
  const bool& cut_;
  // Sealed chunks for one write: the full buffer once taken, else the small one.
  std::unique_ptr<std::byte[]> full_;
  std::array<std::byte, kSmallBufSize> small_;
};

std::size_t writer::slots(Slots& s) noexcept {
  if (!full_) {
    s[0] = {small_.data() + ChunkSealer::payloadPlace(0), kSmallPayload};
    return 1;
  }
  for (std::size_t k = 0; k < kBatch; ++k)
    s[k] = {full_.get() + ChunkSealer::payloadPlace(k), payloadSizeMask};
  return kBatch;
}

net::awaitable<net::IoResult> writer::Write(std::span<const std::byte> b) {
  std::size_t count = 0;
  while (!b.empty()) {
    if (cut_) co_return net::IoResult{net::Errc::timeout, count};
    const std::size_t n = std::min(b.size(), kBatch * payloadSizeMask);
    if (n > kSmallPayload) grow();
    const ChunkSealer::Sealed sealed = sealer_.seal(b.first(n), out());
    if (sealed.ec) co_return net::IoResult{sealed.ec, count};
    count += n;
    net::IoResult w = co_await w_.writeAll({out(), sealed.size});
    if (w.ec) co_return net::IoResult{w.ec, count};
    b = b.subspan(n);
  }
  co_return net::IoResult{{}, count};
}

net::awaitable<net::CopyResult> writer::ReadFrom(net::StreamConn& src) {
  // The source is read straight into the payload places of the chunks, which are sealed there:
  // one read and one write of kBatch chunks at most, and no copy of our own. A read that fills the
  // small buffer's place says more is waiting: the next reads go to the full buffer.
  Slots places;
  std::size_t k = slots(places);
  std::int64_t count = 0;
  for (;;) {
    if (cut_) co_return net::CopyResult{net::Errc::timeout, count};
    net::IoResult r = co_await src.readSomeInto(std::span(places).first(k));
    if (r.n > 0) {
      count += static_cast<std::int64_t>(r.n);
      const ChunkSealer::Sealed sealed = sealer_.sealInPlace(out(), r.n);
      if (sealed.ec) co_return net::CopyResult{sealed.ec, count};
      net::IoResult w = co_await w_.writeAll({out(), sealed.size});
      if (w.ec) co_return net::CopyResult{w.ec, count};
    }
    if (r.ec) co_return net::CopyResult{endOk(r.ec), count};
    if (!full_ && r.n == kSmallPayload) {
      grow();
      k = slots(places);
    }
  }
}

// ---- reader ----

class reader {
 public:
  reader(net::StreamConn& r, const bool& cut) : r_(r), cut_(cut) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Reads the peer's salt (exactly size bytes) and returns it; valid until start().
  net::awaitable<net::IoResult> readSalt(std::size_t size);
  std::span<const std::byte> salt() const noexcept { return {buf() + pos_, saltSize_}; }
  void start(AEAD aead);
  bool started() const noexcept { return started_; }

  net::awaitable<net::IoResult> Read(std::span<std::byte> b);
  net::awaitable<net::CopyResult> WriteTo(net::StreamConn& dst);

 private:
  struct Chunk {
    std::error_code ec;
    std::span<std::byte> payload;
  };
  struct Step {
    std::error_code ec;
    bool more = false;  // the rest of the chunk has not come yet
    std::span<std::byte> payload;
  };
  // Opens the next chunk in place if all of it is in the buffer. A sealed length that came
  // without its payload stays opened until the payload comes.
  Step openBuffered();
  // Opens the next chunk as openBuffered does, reading the connection until it has come.
  net::awaitable<Chunk> read();
  // Where a read goes: on from the data, or the rest of the message at pos_ and then the front.
  using Places = std::array<std::span<std::byte>, 2>;
  // Around each read of the connection that must make n raw bytes available from pos_ on (the
  // rest of one message): an error that waited (or room) first, then the places, then the bytes
  // in; an error means those n bytes cannot come.
  std::error_code beforeRead(std::size_t n);
  Places readPlaces(std::size_t n);
  std::error_code afterRead(const net::IoResult& r, std::size_t n, const Places& at);
  std::error_code exactReadError(std::error_code ec) const;
  // The buffer the raw bytes are in: the full one once taken, else the small one.
  std::byte* buf() noexcept { return full_ ? full_.get() : small_.data(); }
  const std::byte* buf() const noexcept { return full_ ? full_.get() : small_.data(); }
  // Takes the full buffer and carries the raw bytes not yet used to its front.
  void grow();

  net::StreamConn& r_;
  ChunkOpener opener_;
  std::unique_ptr<std::byte[]> full_;
  bool filled_ = false;    // a read filled the small buffer: bulk data is coming
  std::size_t pos_ = 0;    // first raw byte not yet used
  std::size_t end_ = 0;    // end of the raw bytes read
  std::size_t front_ = 0;  // raw bytes read to the front, which follow those up to end_
  std::span<std::byte> leftover_;
  std::size_t saltSize_ = 0;
  std::error_code pending_;  // an error that came with bytes, reported once they are used
  bool started_ = false;
  const bool& cut_;
  std::array<std::byte, kSmallBufSize> small_;
};

void reader::grow() {
  // Only between messages of the small buffer, where nothing delivered points into it (the
  // leftover is used up before the next read) and no read has gone to the front.
  full_ = std::make_unique_for_overwrite<std::byte[]>(kReadBufSize);
  std::memcpy(full_.get(), small_.data() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
}

std::error_code reader::beforeRead(std::size_t n) {
  std::error_code ec = std::exchange(pending_, {});
  if (!ec && cut_) ec = net::Errc::timeout;
  if (ec) return exactReadError(ec);
  if (pos_ == end_) {
    pos_ = end_ = 0;
  }
  if (!full_) {
    // The small buffer is read from its start on: what a message has of itself moves to the
    // front (a few KB at most, and only until the full buffer is taken), so that a message that
    // fits the buffer fits where it begins and a read that fills it means bulk data.
    if (filled_ || n > kSmallBufSize) {
      grow();
    } else if (pos_ != 0) {
      std::memmove(small_.data(), small_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
  } else if (pos_ + n > kReadBufSize) {
    // Not reached while reads keep to their places (below); kept so that no message can ever
    // run past the buffer.
    std::memmove(full_.get(), full_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return {};
}

reader::Places reader::readPlaces(std::size_t n) {
  if (!full_) return Places{std::span(small_).subspan(end_), std::span<std::byte>()};
  std::byte* b = full_.get();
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
  if (!full_ && end_ == small_.size()) filled_ = true;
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
  opener_ = ChunkOpener(std::move(aead));
  pos_ += saltSize_;
  started_ = true;
}

reader::Step reader::openBuffered() {
  for (;;) {
    if (pos_ == end_ && front_ != 0) {
      pos_ = 0;
      end_ = std::exchange(front_, 0);
    }
    const ChunkOpener::Step s = opener_.next({buf() + pos_, end_ - pos_});
    if (s.ec) return {s.ec, false, {}};
    if (s.used == 0) return {{}, true, {}};
    pos_ += s.used;
    if (s.payload) return {{}, false, s.bytes};
  }
}

// The reads of the connection happen right here rather than in a helper coroutine: one frame
// fewer per chunk keeps the coroutine frames within Asio's per-thread recycling cache, so a
// chunk allocates nothing.
net::awaitable<reader::Chunk> reader::read() {
  for (;;) {
    const Step s = openBuffered();
    if (!s.more) co_return Chunk{s.ec, s.payload};
    const std::size_t need = opener_.need();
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
      if (opener_.failed()) co_return net::IoResult{opener_.failed(), 0};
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
    if (opener_.failed()) co_return net::CopyResult{opener_.failed(), count};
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

bool streamConn::readerStarted() const noexcept { return r_ && r_->started(); }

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
  std::array<std::byte, kMaxSaltSize> saltBuf{};
  const std::size_t saltSize = cipher_->SaltSize();
  if (saltSize > saltBuf.size()) co_return g::CryptErrc::primitive_failed;  // no method's salt
  const std::span<std::byte> salt = std::span(saltBuf).first(saltSize);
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
  if (!readerStarted()) {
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
  if (!readerStarted()) {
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
