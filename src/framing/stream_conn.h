// The stream framing both method families share: each direction is a random header (the AEAD
// salt, the stream IV), sent once and first, then the family's framing of the direction's bytes.
// A family supplies its two sides and how they start:
//
//   struct family {
//     using Cipher = ...;  // the family's cipher object, shared read-only
//     using Reader = ...;  // one direction's opening side: started(), Read(out), WriteTo(dst)
//     using Writer = ...;  // one direction's sealing side: Write(pieces), ReadFrom(src)
//     static std::size_t headerSize(const Cipher&);
//     // The sealing side for the header that out holds and sends first.
//     static std::error_code newWriter(std::unique_ptr<Writer>&, HeaderFirst& out, const Cipher&,
//                                      const bool& cut);
//     // Reads the peer's header from in and starts the opening side (r may hold one from an
//     // attempt that failed).
//     static net::awaitable<std::error_code> startReader(std::unique_ptr<Reader>& r,
//                                                        net::StreamConn& in, const Cipher&,
//                                                        const bool& cut);
//   };
//
// CipherStreamConn wraps a stream connection and owns it. Set-up is lazy and per direction: the
// first write makes the header and sends it in front of its own bytes, in one gathered write, so
// a connection's first flight (header, target, early bytes) leaves as one segment; the first read
// waits for the peer's header. A first write that fails leaves no sealing side: the next write
// starts over with a new header. An empty writeAll and shutdownSend send the header alone when
// nothing was written yet, so the peer sees a clean, empty direction. cut(), close() and abort()
// forward to the wrapped connection; after cut() every operation fails with Errc::timeout.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "g/crypt.h"
#include "net/stream_conn.h"

namespace lp::framing {

// The sending end of one direction: the first write carries the header in front of its bytes.
class HeaderFirst {
 public:
  // The largest header of any method.
  static constexpr std::size_t kMaxSize = 32;

  explicit HeaderFirst(net::StreamConn& c) : c_(c) {}

  // A new header for a new sealing side; it goes with the next write.
  void arm(std::span<const std::byte> header) noexcept {
    size_ = header.size();
    std::memcpy(header_.data(), header.data(), size_);
    sent_ = false;
  }
  std::span<const std::byte> header() const noexcept { return {header_.data(), size_}; }
  // The header has gone out, or is going with a write that is under way.
  bool sent() const noexcept { return sent_; }

  // Writes b, with the header in front of it the first time; n counts the header too. No
  // coroutine frame of its own, so the bulk paths cost what a plain write does.
  net::awaitable<net::IoResult> write(std::span<const std::byte> b) {
    if (sent_) return c_.writeAll(b);
    sent_ = true;
    pieces_ = {header(), b};
    return c_.writeAllOf(pieces_);
  }
  // Sends the header alone if no write has taken it yet.
  net::awaitable<net::IoResult> flush() {
    if (sent_) co_return net::IoResult{};
    co_return co_await write({});
  }

 private:
  net::StreamConn& c_;
  std::array<std::byte, kMaxSize> header_{};
  std::size_t size_ = 0;
  bool sent_ = true;  // nothing to send until armed
  std::array<std::span<const std::byte>, 2> pieces_;
};

template <class F>
concept StreamFramingFamily = requires(const typename F::Cipher& c,
                                       std::unique_ptr<typename F::Writer>& w,
                                       std::unique_ptr<typename F::Reader>& r, HeaderFirst& out,
                                       net::StreamConn& in, const bool& cut) {
  { F::headerSize(c) } -> std::convertible_to<std::size_t>;
  { F::newWriter(w, out, c, cut) } -> std::same_as<std::error_code>;
  { F::startReader(r, in, c, cut) } -> std::same_as<net::awaitable<std::error_code>>;
};

template <StreamFramingFamily F>
class CipherStreamConn final : public net::StreamConn {
 public:
  using Cipher = typename F::Cipher;

  CipherStreamConn(std::unique_ptr<net::StreamConn> c, std::shared_ptr<const Cipher> cipher);
  ~CipherStreamConn() override;

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override;
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override;
  // Each piece is framed as a write of its own would frame it; the pieces leave together.
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override;
  void cut() noexcept override;
  void close() noexcept override;
  net::awaitable<std::error_code> shutdownSend() override;
  void abort() noexcept override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  net::awaitable<net::CopyResult> readFrom(net::StreamConn& src) override;
  net::awaitable<net::CopyResult> writeTo(net::StreamConn& dst) override;

  const Cipher& cipher() const noexcept { return *cipher_; }

 private:
  std::error_code startWriter();
  bool readerStarted() const noexcept;

  std::unique_ptr<net::StreamConn> conn_;
  std::shared_ptr<const Cipher> cipher_;
  HeaderFirst send_;
  std::unique_ptr<typename F::Reader> r_;
  std::unique_ptr<typename F::Writer> w_;
  bool cut_ = false;
};

// Members are defined out of the class: a family's header declares the instantiation extern and
// makes it in its own source, where its two sides are complete types.

template <StreamFramingFamily F>
CipherStreamConn<F>::CipherStreamConn(std::unique_ptr<net::StreamConn> c,
                                      std::shared_ptr<const Cipher> cipher)
    : conn_(std::move(c)), cipher_(std::move(cipher)), send_(*conn_) {}

template <StreamFramingFamily F>
CipherStreamConn<F>::~CipherStreamConn() = default;

template <StreamFramingFamily F>
void CipherStreamConn<F>::cut() noexcept {
  cut_ = true;
  conn_->cut();
}

template <StreamFramingFamily F>
void CipherStreamConn<F>::close() noexcept {
  conn_->close();
}

template <StreamFramingFamily F>
void CipherStreamConn<F>::abort() noexcept {
  conn_->abort();
}

template <StreamFramingFamily F>
std::string CipherStreamConn<F>::localAddr() const {
  return conn_->localAddr();
}

template <StreamFramingFamily F>
std::string CipherStreamConn<F>::remoteAddr() const {
  return conn_->remoteAddr();
}

template <StreamFramingFamily F>
bool CipherStreamConn<F>::readerStarted() const noexcept {
  return r_ && r_->started();
}

template <StreamFramingFamily F>
std::error_code CipherStreamConn<F>::startWriter() {
  std::array<std::byte, HeaderFirst::kMaxSize> buf{};
  const std::size_t size = F::headerSize(*cipher_);
  if (size > buf.size()) return g::CryptErrc::primitive_failed;  // no method's header
  const std::span<std::byte> header = std::span(buf).first(size);
  if (std::error_code ec = g::randomBytes(header)) return ec;
  send_.arm(header);
  return F::newWriter(w_, send_, *cipher_, cut_);
}

template <StreamFramingFamily F>
net::awaitable<net::IoResult> CipherStreamConn<F>::readSome(std::span<std::byte> out) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (out.empty()) co_return net::IoResult{};
  if (!readerStarted()) {
    std::error_code ec = co_await F::startReader(r_, *conn_, *cipher_, cut_);
    if (ec) co_return net::IoResult{ec, 0};
  }
  co_return co_await r_->Read(out);
}

template <StreamFramingFamily F>
net::awaitable<net::IoResult> CipherStreamConn<F>::writeAll(std::span<const std::byte> in) {
  const std::array<std::span<const std::byte>, 1> one{in};
  co_return co_await writeAllOf(one);
}

template <StreamFramingFamily F>
net::awaitable<net::IoResult> CipherStreamConn<F>::writeAllOf(
    std::span<const std::span<const std::byte>> pieces) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (!w_) {
    std::error_code ec = startWriter();
    if (ec) co_return net::IoResult{ec, 0};
  }
  const bool first = !send_.sent();
  net::IoResult r = co_await w_->Write(pieces);
  // A write of nothing starts the direction all the same.
  if (!r.ec && !send_.sent()) {
    const net::IoResult h = co_await send_.flush();
    r.ec = h.ec;
  }
  if (r.ec && first) w_.reset();  // the header may not have gone: start over with a new one
  co_return r;
}

template <StreamFramingFamily F>
net::awaitable<std::error_code> CipherStreamConn<F>::shutdownSend() {
  if (cut_) co_return net::Errc::timeout;
  if (!w_) {
    std::error_code ec = startWriter();
    if (ec) co_return ec;
  }
  const net::IoResult h = co_await send_.flush();
  if (h.ec) co_return h.ec;
  co_return co_await conn_->shutdownSend();
}

template <StreamFramingFamily F>
net::awaitable<net::CopyResult> CipherStreamConn<F>::readFrom(net::StreamConn& src) {
  if (cut_) co_return net::CopyResult{net::Errc::timeout, 0};
  if (!w_) {
    std::error_code ec = startWriter();
    if (ec) co_return net::CopyResult{ec, 0};
  }
  co_return co_await w_->ReadFrom(src);
}

template <StreamFramingFamily F>
net::awaitable<net::CopyResult> CipherStreamConn<F>::writeTo(net::StreamConn& dst) {
  if (cut_) co_return net::CopyResult{net::Errc::timeout, 0};
  if (!readerStarted()) {
    std::error_code ec = co_await F::startReader(r_, *conn_, *cipher_, cut_);
    if (ec) co_return net::CopyResult{ec, 0};  // even end of stream: no header is a failure
  }
  co_return co_await r_->WriteTo(dst);
}

}  // namespace lp::framing
