#include "aead/packet.h"

#include <cstring>

namespace lp::aead {
namespace {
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
  if (saltSize + dst.size() + AEAD::kOverhead < pkt.size()) return {{}, net::Errc::short_buffer};
  ec = aead.Open(dst.data(), pkt.subspan(saltSize), kZeroNonce);
  if (ec) return {{}, ec};
  return {dst.first(pkt.size() - saltSize - AEAD::kOverhead), {}};
}

PackResult Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& ciph) {
  AEAD aead;
  return Unpack(dst, pkt, ciph, aead);
}

packetConn::packetConn(std::unique_ptr<net::PacketConn> c, std::shared_ptr<const Cipher> cipher)
    : conn_(std::move(c)),
      cipher_(std::move(cipher)),
      buf_(std::make_unique_for_overwrite<std::byte[]>(kBufSize)) {}

void packetConn::cut() noexcept {
  cut_ = true;
  conn_->cut();
}

net::awaitable<net::IoResult> packetConn::writeTo(std::span<const std::byte> b,
                                                  const net::UdpEndpoint& to) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  PackResult p = Pack({buf_.get(), kBufSize}, b, *cipher_, sealer_);
  if (p.ec) co_return net::IoResult{p.ec, 0};
  net::IoResult w = co_await conn_->writeTo(p.out, to);
  co_return net::IoResult{w.ec, b.size()};
}

net::awaitable<net::PacketResult> packetConn::readFrom(std::span<std::byte> buf) {
  if (cut_) co_return net::PacketResult{net::Errc::timeout, 0, {}};
  net::PacketResult r = co_await conn_->readFrom(buf);
  if (r.ec) co_return r;
  const std::size_t saltSize = cipher_->SaltSize();
  const std::span<std::byte> dst = buf.size() >= saltSize ? buf.subspan(saltSize) : buf.last(0);
  PackResult u = Unpack(dst, buf.first(r.n), *cipher_, opener_);
  if (u.ec) {
    r.ec = u.ec;
    co_return r;
  }
  std::memmove(buf.data(), u.out.data(), u.out.size());
  r.n = u.out.size();
  co_return r;
}

std::error_code packetCodec::seal(std::span<std::byte> wire) {
  const std::size_t saltSize = cipher_->SaltSize();
  if (wire.size() < saltSize + AEAD::kOverhead) return net::Errc::short_buffer;
  const std::span<std::byte> salt = wire.first(saltSize);
  if (auto ec = g::randomBytes(salt)) return ec;
  if (auto ec = cipher_->Rekey(sealer_, salt)) return ec;
  const auto payload = wire.subspan(saltSize, wire.size() - saltSize - AEAD::kOverhead);
  return sealer_.Seal(payload.data(), payload, kZeroNonce);
}

std::error_code packetCodec::open(std::span<std::byte> wire) {
  const std::size_t saltSize = cipher_->SaltSize();
  if (wire.size() < saltSize + AEAD::kOverhead) return ErrShortPacket;
  if (auto ec = cipher_->Rekey(opener_, wire.first(saltSize))) return ec;
  const auto sealed = wire.subspan(saltSize);
  return opener_.Open(sealed.data(), sealed, kZeroNonce);
}

std::unique_ptr<net::PacketConn> NewPacketConn(std::unique_ptr<net::PacketConn> c,
                                               std::shared_ptr<const Cipher> cipher) {
  return std::make_unique<packetConn>(std::move(c), std::move(cipher));
}

}  // namespace lp::aead
