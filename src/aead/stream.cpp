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
  writer(framing::HeaderFirst& w, AEAD aead, const bool& cut)
      : w_(w), sealer_(std::move(aead)), cut_(cut) {}
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Seals each piece as chunks of at most 16383 bytes, and writes the chunks of all the pieces
  // together as far as the buffer holds them (up to kBatch full chunks per write); empty pieces
  // send nothing.
  net::awaitable<net::IoResult> Write(std::span<const std::span<const std::byte>> pieces);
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

  framing::HeaderFirst& w_;  // the salt goes with the first write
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

// The bytes that n payload bytes take as chunks.
constexpr std::size_t sealedSize(std::size_t n) noexcept {
  return n + (n + payloadSizeMask - 1) / payloadSizeMask * (kSealedLengthSize + AEAD::kOverhead);
}

net::awaitable<net::IoResult> writer::Write(std::span<const std::span<const std::byte>> pieces) {
  std::size_t all = 0;
  for (const auto& p : pieces) all += sealedSize(p.size());
  if (all > kSmallBufSize) grow();
  const std::size_t room = full_ ? kBatch * kMaxChunkSize : kSmallBufSize;
  std::size_t count = 0;
  std::size_t used = 0;  // of the buffer, by chunks not yet written
  for (std::span<const std::byte> b : pieces) {
    while (!b.empty()) {
      if (cut_) co_return net::IoResult{net::Errc::timeout, count};
      const std::size_t n = std::min(b.size(), kBatch * payloadSizeMask);
      if (used + sealedSize(n) > room) {
        net::IoResult w = co_await w_.write({out(), used});
        if (w.ec) co_return net::IoResult{w.ec, count};
        used = 0;
      }
      const ChunkSealer::Sealed sealed = sealer_.seal(b.first(n), out() + used);
      if (sealed.ec) co_return net::IoResult{sealed.ec, count};
      used += sealed.size;
      count += n;
      b = b.subspan(n);
    }
  }
  if (used > 0) {
    net::IoResult w = co_await w_.write({out(), used});
    if (w.ec) co_return net::IoResult{w.ec, count};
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
      net::IoResult w = co_await w_.write({out(), sealed.size});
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

// ---- the family's two sides, for the shared wrapper ----

static_assert(kMaxSaltSize <= framing::HeaderFirst::kMaxSize, "every salt fits the header");

std::error_code StreamFraming::newWriter(std::unique_ptr<Writer>& w, framing::HeaderFirst& out,
                                         const Cipher& c, const bool& cut) {
  AeadResult e = c.Encrypter(out.header());
  if (e.ec) return e.ec;
  w = std::make_unique<writer>(out, std::move(e.aead), cut);
  return {};
}

net::awaitable<std::error_code> StreamFraming::startReader(std::unique_ptr<Reader>& r,
                                                           net::StreamConn& in, const Cipher& c,
                                                           const bool& cut) {
  // The salt is read into the reader's own buffer, with whatever came after it.
  if (!r) r = std::make_unique<reader>(in, cut);
  net::IoResult s = co_await r->readSalt(c.SaltSize());
  if (s.ec) co_return s.ec;
  AeadResult d = c.Decrypter(r->salt());
  if (d.ec) co_return d.ec;
  r->start(std::move(d.aead));
  co_return std::error_code{};
}

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<streamConn>(std::move(c), std::move(cipher));
}

}  // namespace lp::aead

template class lp::framing::CipherStreamConn<lp::aead::StreamFraming>;
