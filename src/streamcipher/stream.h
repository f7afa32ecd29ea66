// Stream-cipher stream framing: each direction is a random IV (IVSize bytes, sent once, first)
// followed by every byte of the direction combined with one keystream that runs on across all
// writes. Nothing is authenticated.
//
// conn wraps a stream connection and owns it. Set-up is lazy and per direction: the first write
// sends the IV as a write of its own; the first read waits for the peer's IV. Each direction
// makes one keystream at set-up and starts with a buffer of kSmallBufSize bytes; it takes its
// full buffer of bufSize bytes, once, when bulk data first needs it (a write larger than the small
// buffer, or a read that fills it). Data is transformed in place.
//
// Contract (on top of net::StreamConn's):
// - readSome reads the connection once, straight into the caller's buffer, and decrypts in place;
//   bytes that come together with an error are not delivered.
// - The peer's stream ending inside the IV: Errc::eof (no byte of it) or Errc::unexpected_eof;
//   writeTo reports even Errc::eof as an error then.
// - writeAll sends pieces of at most 32,768 bytes, one write each; readFrom sends each read of the
//   source as one write. Counts are of plaintext bytes taken, a piece whose write failed included.
// - cut(), close() and abort() forward to the wrapped connection; after cut() every operation
//   (bulk copies at their next step) fails with Errc::timeout.
// - shutdownSend() sends the IV first if nothing was written yet, then ends the wrapped
//   connection's sending side.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "net/stream_conn.h"
#include "streamcipher/cipher.h"

namespace lp::streamcipher {

// The buffers of each direction: the one it starts with, and the full one bulk data takes.
inline constexpr std::size_t kSmallBufSize = 4096;
inline constexpr std::size_t bufSize = 32768;

class reader;  // the decrypting side of one direction
class writer;  // the encrypting side of one direction

class conn final : public net::StreamConn {
 public:
  conn(std::unique_ptr<net::StreamConn> c, std::shared_ptr<const Cipher> cipher);
  ~conn() override;

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override;
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override;
  void cut() noexcept override;
  void close() noexcept override { conn_->close(); }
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

}  // namespace lp::streamcipher
