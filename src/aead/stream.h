// AEAD stream framing. Each direction of a connection is a random salt (SaltSize bytes, sent
// once, first) followed by chunks: the payload length n (1..16383, two bytes, most significant
// first) sealed, then the n payload bytes sealed. Nonces start at zero and count up by one per
// seal or open, least significant byte first; the subkey is Encrypter/Decrypter(salt).
//
// streamConn wraps a stream connection and owns it. Set-up is lazy and per direction: the first
// write sends the salt as a write of its own; the first read waits for the peer's salt. Each
// direction allocates one buffer, once; chunks are sealed from the caller's bytes into it, or in
// place where readFrom's reads of the source put their payloads, and opened in place.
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

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "aead/cipher.h"
#include "net/stream_conn.h"

namespace lp::aead {

// The largest payload of one chunk, and the mask applied to a received length.
inline constexpr std::size_t payloadSizeMask = 0x3FFF;

// Sealing side of one direction.
class writer {
 public:
  writer(net::StreamConn& w, AEAD aead, const bool& cut);

  // Seals b as chunks of at most 16383 bytes, up to four per write; an empty b sends nothing.
  net::awaitable<net::IoResult> Write(std::span<const std::byte> b);
  // Reads src until it ends; each read (up to four chunks' worth) becomes the chunks of its bytes,
  // written at once.
  net::awaitable<net::CopyResult> ReadFrom(net::StreamConn& src);

 private:
  // Seals size payload bytes (at most kBatch chunks' worth) into out_ as consecutive chunks of at
  // most 16383 bytes, taking them from `from`, or when it is null from the payload places of
  // out_'s chunks where a read put them (every chunk but the last is full, so they lie back to
  // back); n is the size of what to write.
  net::IoResult seal(const std::byte* from, std::size_t size);

  net::StreamConn& w_;
  AEAD aead_;
  AEAD::Nonce nonce_{};
  std::unique_ptr<std::byte[]> out_;  // sealed chunks for one write
  const bool& cut_;
};

// Opening side of one direction. Reads ahead into its own buffer, so one read of the connection
// can bring several chunks, and opens them in place there; WriteTo writes the chunks that came
// together at once.
class reader {
 public:
  reader(net::StreamConn& r, const bool& cut);

  // Reads the peer's salt (exactly size bytes) and returns it; valid until start().
  net::awaitable<net::IoResult> readSalt(std::size_t size);
  void start(AEAD aead);
  bool started() const noexcept { return started_; }

  net::awaitable<net::IoResult> Read(std::span<std::byte> b);
  net::awaitable<net::CopyResult> WriteTo(net::StreamConn& dst);

  std::span<const std::byte> salt() const noexcept { return {buf_.get() + pos_, saltSize_}; }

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
  // rest of one message): room first, then the places, then the bytes in; an error means those n
  // bytes cannot come.
  std::error_code beforeRead(std::size_t n);
  Places readPlaces(std::size_t n);
  std::error_code afterRead(const net::IoResult& r, std::size_t n, const Places& at);
  std::error_code exactReadError(std::error_code ec) const;

  net::StreamConn& r_;
  AEAD aead_;
  AEAD::Nonce nonce_{};
  std::unique_ptr<std::byte[]> buf_;
  std::size_t pos_ = 0;          // first raw byte not yet used
  std::size_t payloadNeed_ = 0;  // the sealed payload size of an opened length, 0 for none
  std::size_t end_ = 0;          // end of the raw bytes read
  std::size_t front_ = 0;        // raw bytes read to the front, which follow those up to end_
  std::span<std::byte> leftover_;
  std::size_t saltSize_ = 0;
  std::error_code failed_;   // an authentication failure ends the direction for good
  std::error_code pending_;  // an error that came with bytes, reported once they are used
  bool started_ = false;
  const bool& cut_;
};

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

  std::unique_ptr<net::StreamConn> conn_;
  std::shared_ptr<const Cipher> cipher_;
  std::unique_ptr<reader> r_;
  std::unique_ptr<writer> w_;
  bool cut_ = false;
};

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher);

}  // namespace lp::aead
