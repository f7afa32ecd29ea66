// AEAD datagram framing: a random salt (new for every datagram), then the payload sealed under
// Encrypter(salt) with an all-zero nonce; the last 16 bytes are the tag. The wrapper is the
// datagram framing both families share (framing/packet_conn.h) over this family's codec.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "aead/cipher.h"
#include "framing/packet_conn.h"
#include "net/packet_conn.h"

namespace lp::aead {

using framing::PackResult;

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

struct PacketFraming {
  using Cipher = aead::Cipher;
  using State = AEAD;
  static std::size_t headerSize(const Cipher& c) { return c.SaltSize(); }
  static PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                         const Cipher& c, State& s) {
    return aead::Pack(dst, plaintext, c, s);
  }
  static PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                           const Cipher& c, State& s) {
    return aead::Unpack(dst, pkt, c, s);
  }
};

using packetConn = framing::CipherPacketConn<PacketFraming>;

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher);

// The same datagram form, sealed and opened in the caller's buffer: the salt before the payload,
// the tag after it. One sealing and one opening context, re-keyed per datagram.
class DatagramCodec final : public net::PacketCodec {
 public:
  explicit DatagramCodec(std::shared_ptr<const Cipher> cipher) : cipher_(std::move(cipher)) {}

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

extern template class lp::framing::CipherPacketConn<lp::aead::PacketFraming>;
