// Stream-cipher datagram framing: a random IV (new for every datagram), then the payload
// combined with a keystream made for this datagram alone.
//
// packetConn wraps a packet connection and owns it. Outgoing datagrams are encrypted in the
// wrapper's own 65,536-byte buffer; incoming ones are decrypted in place in the caller's buffer.
// Each direction keeps one keystream context, restarted per datagram. One writer and one reader
// at a time (the UDP relay has exactly that, on one thread): writeTo calls must not overlap, as
// they share the buffer. cut() and close() forward to the wrapped connection.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "net/packet_conn.h"
#include "streamcipher/cipher.h"

namespace lp::streamcipher {

struct PackResult {
  std::span<std::byte> out;  // the leading part of dst that holds the result
  std::error_code ec;
};

// Errors: Errc::short_buffer when dst cannot hold IV + plaintext, the random source's.
PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s,
                Stream& stream);
PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s);
// Errors: ErrShortPacket below IVSize bytes, Errc::short_buffer when dst is too small.
// dst may start exactly at pkt's payload.
PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& s,
                  Stream& stream);
PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& s);

class packetConn final : public net::PacketConn {
 public:
  static constexpr std::size_t kBufSize = 64 * 1024;

  packetConn(std::unique_ptr<net::PacketConn> c, std::shared_ptr<const Cipher> cipher);

  // n is the payload length on success, the raw datagram length on a decoding error.
  net::awaitable<net::PacketResult> readFrom(std::span<std::byte> buf) override;
  // n is the payload length (not the datagram's); nothing is sent on an encryption error.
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
  Stream encrypter_;
  Stream decrypter_;
  bool cut_ = false;
};

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher);

// The same datagram form, encrypted and decrypted in the caller's buffer: the IV before the
// payload, nothing after it. One keystream context each way, restarted per datagram.
class packetCodec final : public net::PacketCodec {
 public:
  explicit packetCodec(std::shared_ptr<const Cipher> cipher) : cipher_(std::move(cipher)) {}

  std::size_t prefix() const noexcept override { return cipher_->IVSize(); }
  std::size_t suffix() const noexcept override { return 0; }
  std::error_code seal(std::span<std::byte> wire) override;
  std::error_code open(std::span<std::byte> wire) override;

 private:
  std::shared_ptr<const Cipher> cipher_;
  Stream encrypter_;
  Stream decrypter_;
};

}  // namespace lp::streamcipher
