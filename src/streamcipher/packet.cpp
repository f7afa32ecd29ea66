/*
 * Gives each outgoing datagram a fresh random IV and runs the payload through a keystream started
 * from it. Pack and Unpack go from one buffer to another and return the part of dst they filled;
 * seal and open work in place on a buffer that includes the IV. Rekey restarts the Stream for
 * every datagram, so one Stream must not serve two calls at once.
 */
#include "streamcipher/packet.h"

#include "g/crypt.h"

namespace lp::streamcipher {

PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s,
                Stream& stream) {
  const std::size_t ivSize = s.IVSize();
  if (dst.size() < ivSize + plaintext.size()) return {{}, net::Errc::short_buffer};
  const std::span<std::byte> iv = dst.first(ivSize);
  std::error_code ec = g::randomBytes(iv);
  // Reads the IV back from dst, so it has to follow randomBytes.
  if (!ec) ec = s.Rekey(stream, iv, true);
  if (!ec) ec = stream.XORKeyStream(dst.data() + ivSize, plaintext);
  if (ec) return {{}, ec};
  return {dst.first(ivSize + plaintext.size()), {}};
}

PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s) {
  Stream stream;
  return Pack(dst, plaintext, s, stream);
}

PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& s,
                  Stream& stream) {
  const std::size_t ivSize = s.IVSize();
  // Also keeps the subtractions below from wrapping. A packet of exactly IVSize bytes passes and
  // gives an empty payload.
  if (pkt.size() < ivSize) return {{}, ErrShortPacket};
  if (dst.size() < pkt.size() - ivSize) return {{}, net::Errc::short_buffer};
  std::error_code ec = s.Rekey(stream, pkt.first(ivSize), false);
  if (!ec) ec = stream.XORKeyStream(dst.data(), pkt.subspan(ivSize));
  if (ec) return {{}, ec};
  return {dst.first(pkt.size() - ivSize), {}};
}

PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& s) {
  Stream stream;
  return Unpack(dst, pkt, s, stream);
}

// The caller leaves IVSize bytes free before the plaintext: with a 16-byte IV, a 116-byte wire
// carries 100 bytes of payload.
std::error_code DatagramCodec::seal(std::span<std::byte> wire) {
  const std::size_t ivSize = cipher_->IVSize();
  if (wire.size() < ivSize) return net::Errc::short_buffer;
  const std::span<std::byte> iv = wire.first(ivSize);
  std::error_code ec = g::randomBytes(iv);
  if (!ec) ec = cipher_->Rekey(encrypter_, iv, true);
  const auto payload = wire.subspan(ivSize);
  if (!ec) ec = encrypter_.XORKeyStream(payload.data(), payload);
  return ec;
}

std::error_code DatagramCodec::open(std::span<std::byte> wire) {
  const std::size_t ivSize = cipher_->IVSize();
  // Here the length comes from the received datagram, hence a packet error where seal reports a
  // buffer error.
  if (wire.size() < ivSize) return ErrShortPacket;
  std::error_code ec = cipher_->Rekey(decrypter_, wire.first(ivSize), false);
  const auto payload = wire.subspan(ivSize);
  if (!ec) ec = decrypter_.XORKeyStream(payload.data(), payload);
  return ec;
}

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<packetConn>(std::move(c), std::move(cipher));
}

}  // namespace lp::streamcipher

// The one instantiation that the header's extern template declaration refers to; without it, users
// of packetConn would fail to link.
template class lp::framing::CipherPacketConn<lp::streamcipher::PacketFraming>;
