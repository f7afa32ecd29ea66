// AEAD stream framing. Each direction of a connection is a random salt (SaltSize bytes, sent
// once, first) followed by chunks: the payload length n (1..16383, two bytes, most significant
// first) sealed, then the n payload bytes sealed. Nonces start at zero and count up by one per
// seal or open, least significant byte first; the subkey is Encrypter/Decrypter(salt).
//
// streamConn wraps a stream connection and owns it; the chunk codec of chunk.h makes and opens the
// chunks. Set-up is lazy and per direction: the first write sends the salt as a write of its own;
// the first read waits for the peer's salt. Each direction starts with a buffer of
// kSmallBufSize bytes and takes its full buffer, once, when bulk data first needs it: a write or a
// message that does not fit, or a read that fills the small one. Chunks are sealed from the
// caller's bytes into the buffer, or in place where readFrom's reads of the source put their
// payloads, and opened in place.
//
// Contract (on top of net::StreamConn's):
// - readSome serves opened payload bytes that a caller could not take (the leftover) before
//   anything else and without touching the connection; an empty chunk is skipped.
// - A chunk that fails authentication yields the method's authentication error; no byte of it is
//   delivered and the direction stays failed.
// - The peer's stream ending at a chunk boundary, or between a sealed length and its payload, is
//   Errc::eof; ending inside either is Errc::unexpected_eof. Ending inside the salt: the same two
//   errors, and writeTo reports even Errc::eof as an error then.
// - writeAll/readFrom count the plaintext bytes taken, those of a write that failed included.
// - cut(), close() and abort() forward to the wrapped connection; after cut() every operation
//   (bulk copies at their next step) fails with Errc::timeout.
// - shutdownSend() sends the salt first if nothing was written yet, then ends the wrapped
//   connection's sending side after the last whole chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "aead/chunk.h"
#include "aead/cipher.h"
#include "net/stream_conn.h"

namespace lp::aead {

// What each direction holds until bulk data comes: room for a salt and a few small chunks.
inline constexpr std::size_t kSmallBufSize = 4096;
// The largest payload sealed in it, as one chunk.
inline constexpr std::size_t kSmallPayload = kSmallBufSize - kSealedLengthSize - AEAD::kOverhead;

class reader;  // the opening side of one direction
class writer;  // the sealing side of one direction

class streamConn final : public net::StreamConn {
 public:
  streamConn(std::unique_ptr<net::StreamConn> c, std::shared_ptr<const Cipher> cipher);
  ~streamConn() override;

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override;
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override;
  void cut() noexcept override;
  void close() noexcept override;
  net::awaitable<std::error_code> shutdownSend() override;
  void abort() noexcept override { conn_->abort(); }
  std::string localAddr() const override { return conn_->localAddr(); }
  std::string remoteAddr() const override { return conn_->remoteAddr(); }
  net::awaitable<net::CopyResult> readFrom(net::StreamConn& src) override;
  net::awaitable<net::CopyResult> writeTo(net::StreamConn& dst) override;

  const Cipher& cipher() const noexcept { return *cipher_; }

 private:
  net::awaitable<std::error_code> initReader();
  net::awaitable<std::error_code> initWriter();
  bool readerStarted() const noexcept;

  std::unique_ptr<net::StreamConn> conn_;
  std::shared_ptr<const Cipher> cipher_;
  std::unique_ptr<reader> r_;
  std::unique_ptr<writer> w_;
  bool cut_ = false;
};

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher);

}  // namespace lp::aead
