#include "streamcipher/packet.h"

#include <cstring>

namespace lp::streamcipher {

PackResult Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& s,
                Stream& stream) {
  const std::size_t ivSize = s.IVSize();
  if (dst.size() < ivSize + plaintext.size()) return {{}, net::Errc::short_buffer};
  const std::span<std::byte> iv = dst.first(ivSize);
  std::error_code ec = g::randomBytes(iv);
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
  PackResult p = Pack({buf_.get(), kBufSize}, b, *cipher_, encrypter_);
  if (p.ec) co_return net::IoResult{p.ec, 0};
  net::IoResult w = co_await conn_->writeTo(p.out, to);
  co_return net::IoResult{w.ec, b.size()};
}

net::awaitable<net::PacketResult> packetConn::readFrom(std::span<std::byte> buf) {
  if (cut_) co_return net::PacketResult{net::Errc::timeout, 0, {}};
  net::PacketResult r = co_await conn_->readFrom(buf);
  if (r.ec) co_return r;
  const std::size_t ivSize = cipher_->IVSize();
  const std::span<std::byte> dst = buf.size() >= ivSize ? buf.subspan(ivSize) : buf.last(0);
  PackResult u = Unpack(dst, buf.first(r.n), *cipher_, decrypter_);
  if (u.ec) {
    r.ec = u.ec;
    co_return r;
  }
  std::memmove(buf.data(), u.out.data(), u.out.size());
  r.n = u.out.size();
  co_return r;
}

std::error_code packetCodec::seal(std::span<std::byte> wire) {
  const std::size_t ivSize = cipher_->IVSize();
  if (wire.size() < ivSize) return net::Errc::short_buffer;
  const std::span<std::byte> iv = wire.first(ivSize);
  std::error_code ec = g::randomBytes(iv);
  if (!ec) ec = cipher_->Rekey(encrypter_, iv, true);
  const auto payload = wire.subspan(ivSize);
  if (!ec) ec = encrypter_.XORKeyStream(payload.data(), payload);
  return ec;
}

std::error_code packetCodec::open(std::span<std::byte> wire) {
  const std::size_t ivSize = cipher_->IVSize();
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
