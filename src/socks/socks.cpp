#include "socks/socks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "net/error_category.h"
#include "net/ip_text.h"

namespace lp::socks {
namespace {

std::uint8_t u8(std::byte b) noexcept { return std::to_integer<std::uint8_t>(b); }

void appendDotted(std::string& out, std::span<const std::byte, 4> ip) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(u8(ip[i]));
  }
}

bool isV4Mapped(std::span<const std::byte, 16> ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::byte b) { return b == std::byte{0}; }) &&
         ip[10] == std::byte{0xff} && ip[11] == std::byte{0xff};
}

// Dotted for an IPv4-mapped address, RFC 5952 otherwise.
std::string ipv6Text(std::span<const std::byte, 16> ip) {
  if (!isV4Mapped(ip)) return net::ipv6Text(ip);
  std::string out;
  appendDotted(out, ip.subspan<12, 4>());
  return out;
}

// The whole length of an address of plain type `type` whose name length (type 3) is nameLength;
// 0 for an unknown type.
std::size_t addrLength(std::uint8_t type, std::uint8_t nameLength) noexcept {
  switch (type) {
    case AtypIPv4:
      return 7;
    case AtypDomainName:
      return std::size_t{nameLength} + 4;
    case AtypIPv6:
      return 19;
    default:
      return 0;
  }
}

unsigned portAt(std::span<const std::byte> a, std::size_t at) {
  return static_cast<unsigned>(u8(a[at])) << 8 | u8(a[at + 1]);
}

// The usual host-port rule: the last colon starts the port; a host with a colon must be in
// brackets; no stray brackets.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  const std::size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (s.front() == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (s.find('[', j) != std::string_view::npos) return false;
  if (s.find(']', k) != std::string_view::npos) return false;
  port = s.substr(i + 1);
  return true;
}

bool parsePort(std::string_view s, std::uint16_t& port) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffff) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Four decimal numbers from 0 to 255 without leading zeros, the one IPv4 literal form. Asio parses
// with the system's routine, which on Windows also takes 01.2.3.4, 1.2.3 or 0x7f.1.
bool isDottedDecimal(std::string_view s) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= s.size() || s[i++] != '.')) return false;
    const std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && i - start < 4 && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t n = i - start;
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[start] == '0')) return false;
  }
  return i == s.size();
}

// An IPv6 literal without a zone suffix (a zoned one is taken as a name, as any other text).
std::optional<asio::ip::address_v6> parseV6(const std::string& s) {
  if (s.find(':') == std::string::npos || s.find('%') != std::string::npos) return std::nullopt;
  std::error_code ec;
  auto v6 = asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return v6;
}

// Reads b[from .. total-1]; the bytes before `from` are in b already.
net::awaitable<AddrResult> readRest(net::StreamConn& r, std::span<std::byte> b, std::size_t from,
                                    std::size_t total) {
  if (b.size() < total) co_return AddrResult{{}, net::Errc::short_buffer};
  const net::IoResult res = co_await net::readFull(r, b.subspan(from, total - from));
  if (res.ec) co_return AddrResult{{}, res.ec};
  co_return AddrResult{Addr::view(b, total), {}};
}

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const net::NumberCategory category("lp.socks", "SOCKS error: ", "");
  return category;
}

Addr Addr::view(std::span<std::byte> buf, std::size_t size) noexcept {
  Addr a;
  a.buf_ = buf;
  a.size_ = std::min(size, buf.size());
  return a;
}

Addr Addr::owned(std::span<const std::byte> bytes) {
  Addr a;
  a.own_.assign(bytes.begin(), bytes.end());
  a.size_ = bytes.size();
  a.owning_ = true;
  return a;
}

void Addr::append(std::span<const std::byte> tail) {
  if (tail.empty()) return;
  if (!owning_ && size_ + tail.size() <= buf_.size()) {
    std::memcpy(buf_.data() + size_, tail.data(), tail.size());
    size_ += tail.size();
    return;
  }
  if (!owning_) {
    own_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size_));
    buf_ = {};
    owning_ = true;
  }
  own_.insert(own_.end(), tail.begin(), tail.end());
  size_ = own_.size();
}

std::string Addr::String() const { return socks::String(bytes()); }

bool operator==(const Addr& a, const Addr& b) noexcept {
  return std::ranges::equal(a.bytes(), b.bytes());
}

std::string String(std::span<const std::byte> a) {
  std::string host;
  unsigned port = 0;
  bool known = false;
  if (!a.empty()) {
    switch (getSocksAType(u8(a[0]))) {
      case AtypIPv4:
        if (a.size() >= 7) {
          appendDotted(host, a.subspan<1, 4>());
          port = portAt(a, 5);
          known = true;
        }
        break;
      case AtypDomainName:
        if (a.size() >= 2 && a.size() >= std::size_t{u8(a[1])} + 4) {
          const std::size_t len = u8(a[1]);
          host.assign(reinterpret_cast<const char*>(a.data() + 2), len);
          port = portAt(a, len + 2);
          known = true;
        }
        break;
      case AtypIPv6:
        if (a.size() >= 19) {
          host = ipv6Text(a.subspan<1, 16>());
          port = portAt(a, 17);
          known = true;
        }
        break;
      default:
        break;
    }
  }
  if (!known) return ":";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Addr ParseAddr(std::string_view s) {
  std::string_view host, portText;
  std::uint16_t port = 0;
  if (!splitHostPort(s, host, portText) || !parsePort(portText, port)) return {};

  std::vector<std::byte> out;
  std::error_code ec;
  const std::string hostText(host);
  if (const auto v4 = asio::ip::make_address_v4(hostText, ec); !ec && isDottedDecimal(host)) {
    const auto b = v4.to_bytes();
    out.push_back(std::byte{AtypIPv4});
    for (auto c : b) out.push_back(std::byte{c});
  } else if (const auto v6 = parseV6(hostText)) {
    const auto b = v6->to_bytes();
    if (v6->is_v4_mapped()) {
      out.push_back(std::byte{AtypIPv4});
      for (std::size_t i = 12; i < 16; ++i) out.push_back(std::byte{b[i]});
    } else {
      out.push_back(std::byte{AtypIPv6});
      for (auto c : b) out.push_back(std::byte{c});
    }
  } else {
    if (host.size() > 255) return {};
    out.push_back(std::byte{AtypDomainName});
    out.push_back(static_cast<std::byte>(host.size()));
    for (char c : host) out.push_back(static_cast<std::byte>(c));
  }
  out.push_back(static_cast<std::byte>(port >> 8));
  out.push_back(static_cast<std::byte>(port & 0xff));
  return Addr::owned(out);
}

std::span<const std::byte> SplitAddr(std::span<const std::byte> b) noexcept {
  if (b.empty()) return {};
  const std::size_t len = addrLength(u8(b[0]), b.size() > 1 ? u8(b[1]) : 0);
  if (len == 0 || b.size() < len) return {};
  return b.first(len);
}

net::awaitable<AddrResult> readIpv4Addr(net::StreamConn& r, std::span<std::byte> b) {
  return readRest(r, b, 1, 7);
}

net::awaitable<AddrResult> readIpv6Addr(net::StreamConn& r, std::span<std::byte> b) {
  return readRest(r, b, 1, 19);
}

net::awaitable<AddrResult> readDomainName(net::StreamConn& r, std::span<std::byte> b) {
  if (b.size() < 2) co_return AddrResult{{}, net::Errc::short_buffer};
  const net::IoResult res = co_await net::readFull(r, b.subspan(1, 1));
  if (res.ec) co_return AddrResult{{}, res.ec};
  co_return co_await readRest(r, b, 2, std::size_t{u8(b[1])} + 4);
}

net::awaitable<AddrResult> readAddr(net::StreamConn& r, std::span<std::byte> b) {
  if (b.size() < MaxAddrLen) co_return AddrResult{{}, net::Errc::short_buffer};
  const net::IoResult res = co_await net::readFull(r, b.first(1));
  if (res.ec) co_return AddrResult{{}, res.ec};
  switch (u8(b[0])) {
    case AtypIPv4:
      co_return co_await readIpv4Addr(r, b);
    case AtypDomainName:
      co_return co_await readDomainName(r, b);
    case AtypIPv6:
      co_return co_await readIpv6Addr(r, b);
    default:
      co_return AddrResult{{}, ErrAddressNotSupported};
  }
}

namespace {

// What the client has sent of its handshake. Each read takes whatever is there, up to the buffer,
// so a greeting and a request cost a read each, or one between them when they come together;
// the steps take their bytes from here.
class Inbox {
 public:
  explicit Inbox(net::StreamConn& c) : c_(c) {}

  // Makes n bytes (at most the buffer) ready to take. As an exact read: the stream ending before
  // the first of them is its end, after some of them it is unexpected.
  net::awaitable<std::error_code> need(std::size_t n) {
    while (end_ - pos_ < n) {
      if (pos_ + n > buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      const net::IoResult r = co_await c_.readSome(std::span(buf_).subspan(end_));
      end_ += r.n;
      if (r.ec && end_ - pos_ < n) {
        if (r.ec == net::Errc::eof && end_ > pos_) co_return net::Errc::unexpected_eof;
        co_return r.ec;
      }
    }
    co_return std::error_code{};
  }
  std::span<const std::byte> take(std::size_t n) noexcept {
    const auto out = std::span(buf_).subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t peek(std::size_t at) const noexcept { return u8(buf_[pos_ + at]); }
  std::span<const std::byte> rest() const noexcept {
    return std::span(buf_).subspan(pos_, end_ - pos_);
  }

 private:
  net::StreamConn& c_;
  // The longest greeting (2 + 255 methods) and request (3 + MaxAddrLen) fit together.
  std::array<std::byte, 1024> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Takes the address at the front of the inbox into the front of b (b holds MaxAddrLen bytes).
net::awaitable<AddrResult> takeAddr(Inbox& in, std::span<std::byte> b) {
  std::error_code ec = co_await in.need(1);
  if (ec) co_return AddrResult{{}, ec};
  const std::uint8_t type = in.peek(0);
  if (type == AtypDomainName) {
    ec = co_await in.need(2);
    if (ec) co_return AddrResult{{}, ec};
  }
  const std::size_t size = addrLength(type, type == AtypDomainName ? in.peek(1) : 0);
  if (size == 0) {
    in.take(1);
    co_return AddrResult{{}, ErrAddressNotSupported};
  }
  ec = co_await in.need(size);
  if (ec) co_return AddrResult{{}, ec};
  std::memcpy(b.data(), in.take(size).data(), size);
  co_return AddrResult{Addr::view(b, size), {}};
}

}  // namespace

net::awaitable<AddrResult> Handshake(net::StreamConn& rw, std::span<std::byte> buf,
                                     std::vector<std::byte>& early) {
  early.clear();
  if (buf.size() < MaxAddrLen) co_return AddrResult{{}, net::Errc::short_buffer};
  Inbox in(rw);

  // Greeting: version and method count, then the methods, none of which matter.
  std::error_code ec = co_await in.need(2);
  if (ec) co_return AddrResult{{}, ec};
  const std::size_t methods = in.peek(1);
  in.take(2);
  ec = co_await in.need(methods);
  if (ec) co_return AddrResult{{}, ec};
  in.take(methods);
  static constexpr std::array kMethodChoice{std::byte{5}, std::byte{0}};
  net::IoResult r = co_await rw.writeAll(kMethodChoice);
  if (r.ec) co_return AddrResult{{}, r.ec};

  // Request: version, command, reserved, then the address, read whole before the command is
  // judged so a refusal leaves nothing of the request unread.
  ec = co_await in.need(3);
  if (ec) co_return AddrResult{{}, ec};
  const std::uint8_t cmd = in.peek(1);
  in.take(3);
  AddrResult target = co_await takeAddr(in, buf);
  if (target.ec) co_return target;

  if (cmd == CmdConnect) {
    static constexpr std::array kConnectReply{
        std::byte{5}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
        std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}};
    r = co_await rw.writeAll(kConnectReply);
    target.ec = r.ec;
    // A client that did not wait for the reply has sent the start of its stream already.
    const auto rest = in.rest();
    early.assign(rest.begin(), rest.end());
    co_return target;
  }
  if (cmd == CmdUDPAssociate && UDPEnabled.load(std::memory_order_relaxed)) {
    const Addr bound = ParseAddr(rw.localAddr());
    // A reply without a bound address would be malformed; refuse instead.
    if (bound.empty()) co_return AddrResult{{}, ErrCommandNotSupported};
    std::array<std::byte, 3 + MaxAddrLen> reply{std::byte{5}, std::byte{0}, std::byte{0}};
    std::memcpy(reply.data() + 3, bound.data(), bound.size());
    r = co_await rw.writeAll(std::span(reply).first(3 + bound.size()));
    if (r.ec) co_return AddrResult{{}, ErrCommandNotSupported};
    target.ec = InfoUDPAssociate;
    co_return target;
  }
  co_return AddrResult{{}, ErrCommandNotSupported};
}

}  // namespace lp::socks
