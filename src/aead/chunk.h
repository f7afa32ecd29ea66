// The chunk codec of the AEAD stream framing: what one direction's bytes after its salt are,
// sealed and opened in memory, with no I/O. streamConn (stream.h) moves the bytes; the tests and
// the fuzzer drive the codec directly.
//
// A chunk is the payload length n (1..payloadSizeMask, two bytes, most significant first)
// sealed, then the n payload bytes sealed. Each seal or open takes the next nonce: zero first,
// counting up by one, least significant byte first. The codec works in place and allocates
// nothing; it belongs to one direction and is not thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

#include "aead/primitive.h"

namespace lp::aead {

// The largest payload of one chunk, and the mask applied to a received length.
inline constexpr std::size_t payloadSizeMask = 0x3FFF;
// A sealed length, and the largest chunk.
inline constexpr std::size_t kSealedLengthSize = 2 + AEAD::kOverhead;
inline constexpr std::size_t kMaxChunkSize = kSealedLengthSize + payloadSizeMask + AEAD::kOverhead;

class ChunkSealer {
 public:
  explicit ChunkSealer(AEAD aead) : aead_(std::move(aead)) {}

  struct Sealed {
    std::error_code ec;
    std::size_t size = 0;  // of the chunks made
  };

  // Where the k-th payload goes when chunks lie back to back from the start of a buffer, all but
  // the last full: a source can be read straight into these places and sealed there.
  static constexpr std::size_t payloadPlace(std::size_t k) noexcept {
    return k * kMaxChunkSize + kSealedLengthSize;
  }

  // Seals payload into out as consecutive chunks of at most payloadSizeMask bytes; out has room
  // for them and does not overlap payload. Nothing for an empty payload.
  Sealed seal(std::span<const std::byte> payload, std::byte* out);
  // The same for size payload bytes that already lie in out at the payload places, sealed where
  // they are.
  Sealed sealInPlace(std::byte* out, std::size_t size);

 private:
  // from(at) is where payload byte `at` is, for a chunk starting there.
  template <class From>
  Sealed sealChunks(std::byte* out, std::size_t size, From from);

  AEAD aead_;
  AEAD::Nonce nonce_{};
};

class ChunkOpener {
 public:
  ChunkOpener() = default;  // opens nothing until given the AEAD of the peer's salt
  explicit ChunkOpener(AEAD aead) : aead_(std::move(aead)) {}

  // The raw bytes the next message takes: a sealed length, or the sealed payload (at least the
  // tag) that the last length announced.
  std::size_t need() const noexcept { return payloadNeed_ != 0 ? payloadNeed_ : kSealedLengthSize; }

  struct Step {
    std::error_code ec;    // the method's authentication error
    std::size_t used = 0;  // raw bytes taken: need(), or 0 while fewer are there
    bool payload = false;  // a chunk's payload came (it may be empty); else a length or nothing
    std::span<std::byte> bytes;  // the payload, opened in place inside raw
  };
  // Opens the next message in place when all of it lies at the front of raw. The two top bits of
  // a length are reserved: they are masked off, not refused. A message that fails authentication
  // fails the opener for good: this and every later call return the error and take nothing.
  Step next(std::span<std::byte> raw);

  std::error_code failed() const noexcept { return failed_; }

 private:
  AEAD aead_;
  AEAD::Nonce nonce_{};
  std::size_t payloadNeed_ = 0;  // the sealed payload size of an opened length, 0 for none
  std::error_code failed_;
};

}  // namespace lp::aead
