/*
 * Seals a payload into chunks and opens them again, one message at a time. Both seal forms share
 * one loop and differ only in where it finds the payload, while the opener alternates between
 * length and payload, with payloadNeed_ telling which comes next. A chunk spends two nonces on
 * either side, so messages must be opened in the order they were sealed.
 */
#include "aead/chunk.h"

#include <algorithm>
#include <cstdint>

namespace lp::aead {

template <class From>
ChunkSealer::Sealed ChunkSealer::sealChunks(std::byte* out, std::size_t size, From from) {
  std::size_t len = 0;
  // 20000 bytes make two chunks, of 16383 and 3617; the second length is written as 0x0E 0x21.
  for (std::size_t at = 0; at < size; at += payloadSizeMask) {
    const std::size_t n = std::min(size - at, payloadSizeMask);
    std::byte* o = out + len;
    o[0] = static_cast<std::byte>(n >> 8);
    o[1] = static_cast<std::byte>(n & 0xFF);
    std::error_code ec = aead_.Seal(o, {o, 2}, nonce_);
    increment(nonce_);
    if (!ec) ec = aead_.Seal(o + kSealedLengthSize, {from(at, o + kSealedLengthSize), n}, nonce_);
    increment(nonce_);
    if (ec) return {ec, 0};
    len += kSealedLengthSize + n + AEAD::kOverhead;
  }
  return {{}, len};
}

ChunkSealer::Sealed ChunkSealer::seal(std::span<const std::byte> payload, std::byte* out) {
  return sealChunks(out, payload.size(),
                    [&](std::size_t at, std::byte*) { return payload.data() + at; });
}

ChunkSealer::Sealed ChunkSealer::sealInPlace(std::byte* out, std::size_t size) {
  // Every chunk but the last is full, so the payload of the chunk that starts at `at` is the one
  // in its own place.
  return sealChunks(out, size,
                    [](std::size_t, std::byte* place) -> const std::byte* { return place; });
}

ChunkOpener::Step ChunkOpener::next(std::span<std::byte> raw) {
  if (failed_) return {failed_, 0, false, {}};
  const std::size_t need = this->need();
  if (raw.size() < need) return {};
  std::byte* p = raw.data();
  std::error_code ec = aead_.Open(p, raw.first(need), nonce_);
  increment(nonce_);
  if (ec) {
    failed_ = ec;
    return {ec, 0, false, {}};
  }
  if (payloadNeed_ != 0) {
    payloadNeed_ = 0;
    return {{}, need, true, {p, need - AEAD::kOverhead}};
  }
  const std::size_t size =
      ((std::size_t{static_cast<std::uint8_t>(p[0])} << 8) | static_cast<std::uint8_t>(p[1])) &
      payloadSizeMask;
  // The tag is counted in, so a length of 0 still leaves payloadNeed_ non-zero and the next call
  // opens a payload.
  payloadNeed_ = size + AEAD::kOverhead;
  return {{}, need, false, {}};
}

}  // namespace lp::aead
