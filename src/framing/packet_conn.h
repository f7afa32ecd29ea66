// The datagram framing both method families share: a random header (the AEAD salt, the stream
// IV), new for every datagram, then the payload under a key or keystream made for that header
// alone. A family supplies the codec, byte in and byte out:
//
//   struct codec {
//     using Cipher = ...;  // the family's cipher object, shared read-only
//     using State = ...;   // one direction's primitive context, re-keyed for every datagram
//     static std::size_t headerSize(const Cipher&);
//     static PackResult Pack(dst, plaintext, const Cipher&, State&);  // into the front of dst
//     static PackResult Unpack(dst, pkt, const Cipher&, State&);      // dst may start at pkt's
//   };                                                                 // payload
//
// CipherPacketConn wraps a packet connection and owns it. Outgoing datagrams are made in the
// wrapper's own 65,536-byte buffer; incoming ones are opened in place in the caller's buffer.
// Each direction keeps one State, so no datagram makes a context. One writer and one reader at a
// time (the UDP relay has exactly that, on one thread): writeTo calls must not overlap, as they
// share the buffer. A failed datagram leaves the wrapper usable. cut() and close() forward to
// the wrapped connection; after cut() every operation fails with Errc::timeout.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>

#include "net/packet_conn.h"

namespace lp::framing {

struct PackResult {
  std::span<std::byte> out;  // the leading part of dst that holds the result
  std::error_code ec;
};

template <class C>
concept PacketFraming = requires(std::span<std::byte> dst, std::span<const std::byte> src,
                                 const typename C::Cipher& cipher, typename C::State& state) {
  { C::headerSize(cipher) } -> std::convertible_to<std::size_t>;
  { C::Pack(dst, src, cipher, state) } -> std::same_as<PackResult>;
  { C::Unpack(dst, src, cipher, state) } -> std::same_as<PackResult>;
};

template <PacketFraming Codec>
class CipherPacketConn final : public net::PacketConn {
 public:
  using Cipher = typename Codec::Cipher;
  static constexpr std::size_t kBufSize = 64 * 1024;

  CipherPacketConn(std::unique_ptr<net::PacketConn> c, std::shared_ptr<const Cipher> cipher)
      : conn_(std::move(c)),
        cipher_(std::move(cipher)),
        buf_(std::make_unique_for_overwrite<std::byte[]>(kBufSize)) {}

  // n is the payload length on success, the raw datagram length on a decoding error.
  net::awaitable<net::PacketResult> readFrom(std::span<std::byte> buf) override;
  // n is the payload length (not the datagram's); nothing is sent when the datagram cannot be
  // made (too large for the buffer, the random source failed).
  net::awaitable<net::IoResult> writeTo(std::span<const std::byte> b,
                                        const net::UdpEndpoint& to) override;
  void cut() noexcept override {
    cut_ = true;
    conn_->cut();
  }
  void close() noexcept override { conn_->close(); }
  net::UdpEndpoint localAddr() const override { return conn_->localAddr(); }

  const Cipher& cipher() const noexcept { return *cipher_; }

 private:
  std::unique_ptr<net::PacketConn> conn_;
  std::shared_ptr<const Cipher> cipher_;
  std::unique_ptr<std::byte[]> buf_;
  typename Codec::State sealer_;
  typename Codec::State opener_;
  bool cut_ = false;
};

template <PacketFraming Codec>
net::awaitable<net::IoResult> CipherPacketConn<Codec>::writeTo(std::span<const std::byte> b,
                                                               const net::UdpEndpoint& to) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  const PackResult p = Codec::Pack({buf_.get(), kBufSize}, b, *cipher_, sealer_);
  if (p.ec) co_return net::IoResult{p.ec, 0};
  net::IoResult w = co_await conn_->writeTo(p.out, to);
  co_return net::IoResult{w.ec, b.size()};
}

template <PacketFraming Codec>
net::awaitable<net::PacketResult> CipherPacketConn<Codec>::readFrom(std::span<std::byte> buf) {
  if (cut_) co_return net::PacketResult{net::Errc::timeout, 0, {}};
  net::PacketResult r = co_await conn_->readFrom(buf);
  if (r.ec) co_return r;
  const std::size_t header = Codec::headerSize(*cipher_);
  const std::span<std::byte> dst = buf.size() >= header ? buf.subspan(header) : buf.last(0);
  const PackResult u = Codec::Unpack(dst, buf.first(r.n), *cipher_, opener_);
  if (u.ec) {
    r.ec = u.ec;
    co_return r;
  }
  std::memmove(buf.data(), u.out.data(), u.out.size());
  r.n = u.out.size();
  co_return r;
}

}  // namespace lp::framing
