/*
 * Turns payloads into sealed datagrams and back, between two buffers (Pack, Unpack) or within the
 * caller's one buffer (DatagramCodec). Each call handles one whole datagram: it checks lengths,
 * re-keys an AEAD from the salt, then seals or opens the rest. Re-keying comes first because a
 * reused AEAD still holds the previous datagram's key.
 */
#include "aead/packet.h"

#include "g/crypt.h"

namespace lp::aead {
namespace {
// The nonce can stay constant because the key changes with each random salt; a repeated salt would
// repeat the key and nonce pair.
const AEAD::Nonce kZeroNonce{};
}

PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& ciph,
                AEAD& aead) {
  const std::size_t saltSize = ciph.SaltSize();
  if (dst.size() < saltSize) return {{}, net::Errc::short_buffer};
  const std::span<std::byte> salt = dst.first(saltSize);
  std::error_code ec = g::randomBytes(salt);
  if (ec) return {{}, ec};
  ec = ciph.Rekey(aead, salt);
  if (ec) return {{}, ec};
  if (dst.size() < saltSize + plaintext.size() + AEAD::kOverhead)
    return {{}, net::Errc::short_buffer};
  ec = aead.Seal(dst.data() + saltSize, plaintext, kZeroNonce);
  if (ec) return {{}, ec};
  return {dst.first(saltSize + plaintext.size() + AEAD::kOverhead), {}};
}

PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                const Cipher& ciph) {
  AEAD aead;
  return Pack(dst, plaintext, ciph, aead);
}

PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& ciph,
                  AEAD& aead) {
  const std::size_t saltSize = ciph.SaltSize();
  if (pkt.size() < saltSize) return {{}, ErrShortPacket};
  std::error_code ec = ciph.Rekey(aead, pkt.first(saltSize));
  if (ec) return {{}, ec};
  if (pkt.size() < saltSize + AEAD::kOverhead) return {{}, ErrShortPacket};
  // Sums are compared so that no unsigned difference can wrap. With a 32-byte salt, a 148-byte
  // packet fits a 100-byte dst: 32 + 100 + 16 is not below 148.
  if (saltSize + dst.size() + AEAD::kOverhead < pkt.size()) return {{}, net::Errc::short_buffer};
  ec = aead.Open(dst.data(), pkt.subspan(saltSize), kZeroNonce);
  if (ec) return {{}, ec};
  return {dst.first(pkt.size() - saltSize - AEAD::kOverhead), {}};
}

PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& ciph) {
  AEAD aead;
  return Unpack(dst, pkt, ciph, aead);
}

std::error_code DatagramCodec::seal(std::span<std::byte> wire) {
  const std::size_t saltSize = cipher_->SaltSize();
  if (wire.size() < saltSize + AEAD::kOverhead) return net::Errc::short_buffer;
  const std::span<std::byte> salt = wire.first(saltSize);
  if (auto ec = g::randomBytes(salt)) return ec;
  if (auto ec = cipher_->Rekey(sealer_, salt)) return ec;
  // The length check above keeps this from wrapping. A 148-byte wire with a 32-byte salt has 100
  // payload bytes, and Seal writes the tag after them.
  const auto payload = wire.subspan(saltSize, wire.size() - saltSize - AEAD::kOverhead);
  return sealer_.Seal(payload.data(), payload, kZeroNonce);
}

std::error_code DatagramCodec::open(std::span<std::byte> wire) {
  const std::size_t saltSize = cipher_->SaltSize();
  if (wire.size() < saltSize + AEAD::kOverhead) return ErrShortPacket;
  if (auto ec = cipher_->Rekey(opener_, wire.first(saltSize))) return ec;
  const auto sealed = wire.subspan(saltSize);
  // Plaintext replaces the ciphertext in place; if authentication fails, Open zeroes those bytes,
  // so the datagram cannot be retried.
  return opener_.Open(sealed.data(), sealed, kZeroNonce);
}

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<packetConn>(std::move(c), std::move(cipher));
}

}  // namespace lp::aead

// Supplies the one instantiation that the header's extern template declaration tells its includers
// to rely on.
template class lp::framing::CipherPacketConn<lp::aead::PacketFraming>;
