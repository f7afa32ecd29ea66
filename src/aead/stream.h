// AEAD stream framing. Each direction of a connection is a random salt (SaltSize bytes, sent
// once, first) followed by chunks: the payload length n (1..16383, two bytes, most significant
// first) sealed, then the n payload bytes sealed. Nonces start at zero and count up by one per
// seal or open, least significant byte first; the subkey is Encrypter/Decrypter(salt).
//
// streamConn is the wrapper both families share (framing/stream_conn.h) over this family's two
// sides; the chunk codec of chunk.h makes and opens the chunks. The salt goes with the first
// write, in front of its chunks; the first read waits for the peer's salt. Each direction starts
// with a buffer of kSmallBufSize bytes and takes its full buffer, once, when bulk data first needs
// it: a write or a message that does not fit, or a read that fills the small one. Chunks are sealed
// from the caller's bytes into the buffer, or in place where readFrom's reads of the source put
// their payloads, and opened in place.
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
// - writeAllOf seals each piece as chunks of its own and sends the chunks of all the pieces in as
//   few writes as the buffer allows.
// - After cut() bulk copies fail with Errc::timeout at their next step. shutdownSend() ends the
//   wrapped connection's sending side after the last whole chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "aead/chunk.h"
#include "aead/cipher.h"
#include "framing/stream_conn.h"
#include "net/stream_conn.h"

namespace lp::aead {

// What each direction holds until bulk data comes: room for a salt and a few small chunks.
inline constexpr std::size_t kSmallBufSize = 4096;
// The largest payload sealed in it, as one chunk.
inline constexpr std::size_t kSmallPayload = kSmallBufSize - kSealedLengthSize - AEAD::kOverhead;

class reader;  // the opening side of one direction
class writer;  // the sealing side of one direction

struct StreamFraming {
  using Cipher = aead::Cipher;
  using Reader = reader;
  using Writer = writer;
  static std::size_t headerSize(const Cipher& c) { return c.SaltSize(); }
  static std::error_code newWriter(std::unique_ptr<Writer>& w, framing::HeaderFirst& out,
                                   const Cipher& c, const bool& cut);
  static net::awaitable<std::error_code> startReader(std::unique_ptr<Reader>& r,
                                                     net::StreamConn& in, const Cipher& c,
                                                     const bool& cut);
};

using streamConn = framing::CipherStreamConn<StreamFraming>;

std::unique_ptr<net::StreamConn> NewConn(std::unique_ptr<net::StreamConn> c,
                                         std::shared_ptr<const Cipher> cipher);

}  // namespace lp::aead

extern template class lp::framing::CipherStreamConn<lp::aead::StreamFraming>;
