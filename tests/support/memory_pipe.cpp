/*
 * Connects test endpoints through memory buffers, with timers used only as wake-up signals. The
 * two pipe ends share one state object holding a channel per direction: a write appends to the
 * other end's channel and cancels its timer, and the waiting read then loops and looks at the
 * state again. Closing, cutting and shutting down set their flags before they cancel, for the same
 * reason. The packet connection follows this pattern with a queue of whole datagrams. Two hex
 * converters for test data sit alongside.
 */
#include "support/memory_pipe.h"

#include <algorithm>
#include <cstring>

#include "net/asio.h"

namespace lp::test {

namespace {

// A pending read waits on a timer that never expires; new bytes, a close or a cut cancel it.
void arm(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::max()); }

}  // namespace

std::vector<std::byte> fromHex(std::string_view hex) {
  std::vector<std::byte> out;
  // The high digit waiting for its partner, or -1 for none. In "4a" the 4 waits here, then the a
  // gives 4 * 16 + 10 = 74.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string toHex(std::span<const std::byte> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte x : b) {
    out += kDigits[static_cast<unsigned>(x) >> 4];
    out += kDigits[static_cast<unsigned>(x) & 15];
  }
  return out;
}

struct PipeShared {
  struct Channel {
    // Arming once is enough: cancel ends the pending waits but leaves the expiry time, so the next
    // wait blocks again.
    explicit Channel(const asio::any_io_executor& ex) : wake(ex) { arm(wake); }
    std::vector<std::byte> data;
    std::size_t rpos = 0;
    bool writerClosed = false;
    bool reset = false;
    asio::steady_timer wake;
  };

  PipeShared(const asio::any_io_executor& ex, PipeOptions o)
      : ch{Channel(ex), Channel(ex)}, opt(std::move(o)) {}

  Channel ch[2];  // ch[i] is what end i reads
  bool closed[2] = {false, false};
  bool sendShut[2] = {false, false};
  PipeOptions opt;
};

PipePair makePipe(const asio::any_io_executor& ex, PipeOptions opt) {
  auto shared = std::make_shared<PipeShared>(ex, std::move(opt));
  // End 0 reads ch[0] and writes ch[1], end 1 the reverse; the state lives as long as either end.
  return {std::make_unique<PipeConn>(shared, 0), std::make_unique<PipeConn>(shared, 1)};
}

PipeConn::PipeConn(std::shared_ptr<PipeShared> shared, int side)
    : s_(std::move(shared)), side_(side) {}

PipeConn::~PipeConn() { close(); }

net::awaitable<net::IoResult> PipeConn::readSome(std::span<std::byte> out) {
  ++readCalls_;
  for (;;) {
    if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
    if (s_->closed[side_]) co_return net::IoResult{net::Errc::closed, 0};
    PipeShared::Channel& in = s_->ch[side_];
    // Looked at before the buffered data, so a reset discards unread bytes, whereas writerClosed
    // comes after it and lets them be read first.
    if (in.reset) co_return net::IoResult{std::make_error_code(std::errc::connection_reset), 0};
    if (out.empty()) co_return net::IoResult{};
    if (in.rpos < in.data.size()) {
      const std::size_t n = std::min({out.size(), in.data.size() - in.rpos, s_->opt.maxRead});
      std::memcpy(out.data(), in.data.data() + in.rpos, n);
      in.rpos += n;
      if (in.rpos == in.data.size()) {
        in.data.clear();
        in.rpos = 0;
      }
      co_return net::IoResult{{}, n};
    }
    if (in.writerClosed) co_return net::IoResult{net::Errc::eof, 0};
    // The wait's result doesn't matter, as the loop checks everything again. On one thread nothing
    // can change between those checks and this wait, so no wake-up is lost.
    co_await in.wake.async_wait(net::useTuple);
  }
}

net::awaitable<net::IoResult> PipeConn::writeAll(std::span<const std::byte> in) {
  ++writeCalls_;
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (s_->closed[side_]) co_return net::IoResult{net::Errc::closed, 0};
  if (s_->closed[1 - side_] || s_->sendShut[side_])
    co_return net::IoResult{std::make_error_code(std::errc::broken_pipe), 0};
  PipeShared::Channel& out = s_->ch[1 - side_];
  out.data.insert(out.data.end(), in.begin(), in.end());
  out.wake.cancel();
  co_return net::IoResult{{}, in.size()};
}

// Marks this end only: the peer is not told and can still read and write.
void PipeConn::cut() noexcept {
  cut_ = true;
  s_->ch[side_].wake.cancel();
}

void PipeConn::close() noexcept {
  if (s_->closed[side_]) return;
  s_->closed[side_] = true;
  s_->ch[1 - side_].writerClosed = true;
  s_->ch[1 - side_].wake.cancel();
  s_->ch[side_].wake.cancel();
}

net::awaitable<std::error_code> PipeConn::shutdownSend() {
  if (cut_) co_return net::Errc::timeout;
  if (s_->closed[side_]) co_return net::Errc::closed;
  s_->sendShut[side_] = true;
  s_->ch[1 - side_].writerClosed = true;
  s_->ch[1 - side_].wake.cancel();
  co_return std::error_code{};
}

void PipeConn::abort() noexcept {
  // Set before close(), which marks this end closed and would make the test fail; after an earlier
  // close, abort changes nothing.
  if (!s_->closed[side_]) s_->ch[1 - side_].reset = true;
  close();
}

std::string PipeConn::localAddr() const { return side_ == 0 ? s_->opt.aAddr : s_->opt.bAddr; }
std::string PipeConn::remoteAddr() const { return side_ == 0 ? s_->opt.bAddr : s_->opt.aAddr; }

// ---- MemoryPacketConn ----

MemoryPacketConn::MemoryPacketConn(const asio::any_io_executor& ex, net::UdpEndpoint local)
    : local_(local), wake_(ex) {
  arm(wake_);
}

MemoryPacketConn::~MemoryPacketConn() = default;

net::awaitable<net::PacketResult> MemoryPacketConn::readFrom(std::span<std::byte> buf) {
  for (;;) {
    // Checked before the queue, so datagrams still waiting are not delivered after a cut or close.
    if (cut_) co_return net::PacketResult{net::Errc::timeout, 0, {}};
    if (closed_) co_return net::PacketResult{net::Errc::closed, 0, {}};
    if (!inbound_.empty()) {
      Datagram d = std::move(inbound_.front());
      inbound_.pop_front();
      // The datagram has already left the queue, so what doesn't fit is lost rather than kept for
      // the next read.
      const std::size_t n = std::min(buf.size(), d.bytes.size());
      std::memcpy(buf.data(), d.bytes.data(), n);
      co_return net::PacketResult{{}, n, d.addr};
    }
    co_await wake_.async_wait(net::useTuple);
  }
}

net::awaitable<net::IoResult> MemoryPacketConn::writeTo(std::span<const std::byte> b,
                                                        const net::UdpEndpoint& to) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (closed_) co_return net::IoResult{net::Errc::closed, 0};
  sent_.push_back({{b.begin(), b.end()}, to});
  // The peer gets it whatever address the caller names, with this connection's own address as the
  // source.
  if (peer_ != nullptr) peer_->push({b.begin(), b.end()}, local_);
  co_return net::IoResult{{}, b.size()};
}

void MemoryPacketConn::push(std::vector<std::byte> bytes, const net::UdpEndpoint& from) {
  inbound_.push_back({std::move(bytes), from});
  wake_.cancel();
}

void MemoryPacketConn::cut() noexcept {
  cut_ = true;
  wake_.cancel();
}

void MemoryPacketConn::close() noexcept {
  closed_ = true;
  wake_.cancel();
}

}  // namespace lp::test
