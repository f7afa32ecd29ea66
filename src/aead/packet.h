// AEAD datagram framing: a random salt (new for every datagram), then the payload sealed under
// Encrypter(salt) with an all-zero nonce; the last 16 bytes are the tag.
//
// packetConn wraps a packet connection and owns it. Outgoing datagrams are sealed in the
// wrapper's own 65,536-byte buffer; incoming ones are opened in place in the caller's buffer.
// Each direction keeps one AEAD context, re-keyed per datagram, so no datagram allocates a
// context. One writer and one reader at a time (the UDP relay has exactly that, on one thread):
// writeTo calls must not overlap, as they share the sealing buffer. A failed datagram leaves the
// wrapper usable. cut() and close() forward to the wrapped connection.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "aead/cipher.h"
#include "net/packet_conn.h"

namespace lp::aead {

struct PackResult {
  std::span<std::byte> out;  // the leading part of dst that holds the result
  std::error_code ec;
};

// Seals plaintext into the front of dst. Errors: the random source's, Errc::short_buffer when
// dst cannot hold salt + plaintext + 16 bytes. aead is re-keyed for the new salt (and made when
// empty).
PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& ciph,
                AEAD& aead);
PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& ciph);

// Opens the datagram pkt into the front of dst (which may start exactly at pkt's payload).
// Errors: ErrShortPacket below salt + 16 bytes, Errc::short_buffer when dst is too small, the
// method's authentication error.
PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& ciph,
                  AEAD& aead);
PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& ciph);

class packetConn final : public net::PacketConn {
 public:
  static constexpr std::size_t kBufSize = 64 * 1024;

  packetConn(std::unique_ptr<net::PacketConn> c, std::shared_ptr<const Cipher> cipher);

  // n is the payload length on success, the raw datagram length on a decoding error.
  net::awaitable<net::PacketResult> readFrom(std::span<std::byte> buf) override;
  // n is the payload length (not the datagram's); nothing is sent on a sealing error.
  net::awaitable<net::IoResult> writeTo(std::span<const std::byte> b,
                                        const net::UdpEndpoint& to) override;
  void cut() noexcept override;
  void close() noexcept override { conn_->close(); }
  net::UdpEndpoint localAddr() const override { return conn_->localAddr(); }

  const Cipher& cipher() const noexcept { return *cipher_; }

 private:
  std::unique_ptr<net::PacketConn> conn_;
  std::shared_ptr<const Cipher> cipher_;
  std::unique_ptr<std::byte[]> buf_;
  AEAD sealer_;
  AEAD opener_;
  bool cut_ = false;
};

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher);

// The same datagram form, sealed and opened in the caller's buffer: the salt before the payload,
// the tag after it. One sealing and one opening context, re-keyed per datagram.
class packetCodec final : public net::PacketCodec {
 public:
  explicit packetCodec(std::shared_ptr<const Cipher> cipher) : cipher_(std::move(cipher)) {}

  std::size_t prefix() const noexcept override { return cipher_->SaltSize(); }
  std::size_t suffix() const noexcept override { return AEAD::kOverhead; }
  std::error_code seal(std::span<std::byte> wire) override;
  std::error_code open(std::span<std::byte> wire) override;

 private:
  std::shared_ptr<const Cipher> cipher_;
  AEAD sealer_;
  AEAD opener_;
};

}  // namespace lp::aead
