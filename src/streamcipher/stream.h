// Stream-cipher stream framing: each direction is a random IV (IVSize bytes, sent once, first)
// followed by every byte of the direction combined with one keystream that runs on across all
// writes. Nothing is authenticated.
//
// conn is the wrapper both families share (framing/stream_conn.h) over this family's two sides.
// The IV goes with the first write, in front of its bytes; the first read waits for the peer's
// IV. Each direction
// makes one keystream at set-up and starts with a buffer of kSmallBufSize bytes; it takes its
// full buffer of bufSize bytes, once, when bulk data first needs it (a write larger than the small
// buffer, or a read that fills it). Data is transformed in place.
//
// Contract (on top of net::StreamConn's):
// - readSome reads the connection once, straight into the caller's buffer, and decrypts in place;
//   bytes that come together with an error are not delivered.
// - The peer's stream ending inside the IV: Errc::eof (no byte of it) or Errc::unexpected_eof;
//   writeTo reports even Errc::eof as an error then.
// - writeAll sends pieces of at most 32,768 bytes, one write each (writeAllOf the same for its
//   pieces one after the other); readFrom sends each read of the source as one write. Counts are
//   of plaintext bytes taken, a piece whose write failed included.
// - After cut() bulk copies fail with Errc::timeout at their next step.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "framing/stream_conn.h"
#include "net/stream_conn.h"
#include "streamcipher/cipher.h"

namespace lp::streamcipher {

// The buffers of each direction: the one it starts with, and the full one bulk data takes.
inline constexpr std::size_t kSmallBufSize = 4096;
inline constexpr std::size_t bufSize = 32768;

class reader;  // the decrypting side of one direction
class writer;  // the encrypting side of one direction

struct StreamFraming {
  using Cipher = streamcipher::Cipher;
  using Reader = reader;
  using Writer = writer;
  static std::size_t headerSize(const Cipher& c) { return c.IVSize(); }
  static std::error_code newWriter(std::unique_ptr<Writer>& w, framing::HeaderFirst& out,
                                   const Cipher& c, const bool& cut);
  static net::awaitable<std::error_code> startReader(std::unique_ptr<Reader>& r,
                                                     net::StreamConn& in, const Cipher& c,
                                                     const bool& cut);
};

using conn = framing::CipherStreamConn<StreamFraming>;

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher);

}  // namespace lp::streamcipher

extern template class lp::framing::CipherStreamConn<lp::streamcipher::StreamFraming>;
