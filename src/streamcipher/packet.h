// Stream-cipher datagram framing: a random IV (new for every datagram), then the payload
// combined with a keystream made for this datagram alone. The wrapper is the datagram framing
// both families share (framing/packet_conn.h) over this family's codec.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "framing/packet_conn.h"
#include "net/packet_conn.h"
#include "streamcipher/cipher.h"

namespace lp::streamcipher {

using framing::PackResult;

// Errors: Errc::short_buffer when dst cannot hold IV + plaintext, the random source's.
PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s,
                Stream& stream);
PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s);
// Errors: ErrShortPacket below IVSize bytes, Errc::short_buffer when dst is too small.
// dst may start exactly at pkt's payload.
PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& s,
                  Stream& stream);
PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& s);

struct PacketFraming {
  using Cipher = streamcipher::Cipher;
  using State = Stream;
  static std::size_t headerSize(const Cipher& c) { return c.IVSize(); }
  static PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                         const Cipher& c, State& s) {
    return streamcipher::Pack(dst, plaintext, c, s);
  }
  static PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                           const Cipher& c, State& s) {
    return streamcipher::Unpack(dst, pkt, c, s);
  }
};

using packetConn = framing::CipherPacketConn<PacketFraming>;

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher);

// The same datagram form, encrypted and decrypted in the caller's buffer: the IV before the
// payload, nothing after it. One keystream context each way, restarted per datagram.
class DatagramCodec final : public net::PacketCodec {
 public:
  explicit DatagramCodec(std::shared_ptr<const Cipher> cipher) : cipher_(std::move(cipher)) {}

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

extern template class lp::framing::CipherPacketConn<lp::streamcipher::PacketFraming>;
