// SOCKS5 addresses in their wire form (RFC 1928): the type byte, the address, the big-endian port.
//
//   type 1: 4 address bytes                      7 bytes in all
//   type 3: length byte L, then L name bytes     L + 4 bytes
//   type 4: 16 address bytes                     19 bytes
//
// A target that carries a user tag has 10 added to its type byte and the tag after its port; only
// the text form looks through that (getSocksAType), the readers and SplitAddr do not.
//
// Everything here is pure apart from the reads on the stream a reader is given, and may run on
// any number of connections at once. The one process-wide value is UDPEnabled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/stream_conn.h"

namespace lp::socks {

inline constexpr std::uint8_t AtypIPv4 = 1;
inline constexpr std::uint8_t AtypDomainName = 3;
inline constexpr std::uint8_t AtypIPv6 = 4;

inline constexpr std::uint8_t LmAtypDivision = 10;
inline constexpr std::uint8_t LmAtypIPv4 = AtypIPv4 + LmAtypDivision;
inline constexpr std::uint8_t LmAtypDomainName = AtypDomainName + LmAtypDivision;
inline constexpr std::uint8_t LmAtypIPv6 = AtypIPv6 + LmAtypDivision;

// The longest address: type, length, 255 name bytes, port. Every reader buffer holds this many.
inline constexpr std::size_t MaxAddrLen = 1 + 1 + 255 + 2;

inline constexpr std::uint8_t CmdConnect = 1;
inline constexpr std::uint8_t CmdBind = 2;
inline constexpr std::uint8_t CmdUDPAssociate = 3;

// The header of a SOCKS5 UDP datagram before its address: RSV (2 bytes) and FRAG (1 byte).
inline constexpr std::size_t kUdpHeaderSize = 3;

// The plain type of a (possibly tagged) type byte.
constexpr std::uint8_t getSocksAType(std::uint8_t t) noexcept { return t % LmAtypDivision; }

// A one-byte SOCKS code used as an error value: std::error_code{Error} compares by code and
// reads "SOCKS error: N". Any code 0..255 is valid; the declared ones follow.
enum class Error : std::uint8_t {};

inline constexpr Error ErrGeneralFailure{1};
inline constexpr Error ErrConnectionNotAllowed{2};
inline constexpr Error ErrNetworkUnreachable{3};
inline constexpr Error ErrHostUnreachable{4};
inline constexpr Error ErrConnectionRefused{5};
inline constexpr Error ErrTTLExpired{6};
inline constexpr Error ErrCommandNotSupported{7};
inline constexpr Error ErrAddressNotSupported{8};
// Not a failure: the handshake granted a UDP association; hold the connection open while it lives.
inline constexpr Error InfoUDPAssociate{9};

const std::error_category& errorCategory() noexcept;

inline std::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace lp::socks

namespace std {
template <>
struct is_error_code_enum<lp::socks::Error> : true_type {};
}  // namespace std

namespace lp::socks {

// One SOCKS address, in one of two forms:
// - a view: the front of a caller's buffer (what the readers and Handshake return). It is valid
//   while that buffer is, and copies of it are views of the same bytes. The rest of the buffer
//   past the address is spare room that append() may use.
// - owned: the address keeps its bytes itself (ParseAddr, or a view that outgrew its buffer).
// An empty Addr (size 0) is "no address".
class Addr {
 public:
  Addr() = default;

  // The first `size` bytes of buf (size <= buf.size()).
  static Addr view(std::span<std::byte> buf, std::size_t size) noexcept;
  static Addr owned(std::span<const std::byte> bytes);

  const std::byte* data() const noexcept { return owning_ ? own_.data() : buf_.data(); }
  std::byte* data() noexcept { return owning_ ? own_.data() : buf_.data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool isView() const noexcept { return !owning_ && size_ > 0; }

  std::span<const std::byte> bytes() const noexcept { return {data(), size_}; }
  std::span<std::byte> bytes() noexcept { return {data(), size_}; }
  operator std::span<const std::byte>() const noexcept { return bytes(); }
  std::byte operator[](std::size_t i) const noexcept { return data()[i]; }
  std::byte& operator[](std::size_t i) noexcept { return data()[i]; }

  // Adds tail after the address: in the view's spare room when it fits (the caller's buffer is
  // written), otherwise the address first moves to storage of its own.
  void append(std::span<const std::byte> tail);

  // Host-and-port text (see String below).
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) noexcept;

 private:
  std::span<std::byte> buf_;    // the caller's whole buffer, for a view
  std::vector<std::byte> own_;  // the bytes, for an owned address
  std::size_t size_ = 0;
  bool owning_ = false;
};

// Host-and-port text of the address at the front of a: "1.2.3.4:80", "[::1]:443", "a.test:80".
// A tagged type prints as its plain form and bytes after the port are ignored. IPv6 is in the
// RFC 5952 form, except that an IPv4-mapped address prints dotted (without brackets); a host that
// contains a colon is bracketed. An unknown type, or bytes too few for their type's layout, print
// as a lone ":"; nothing past the end of a is read.
std::string String(std::span<const std::byte> a);

// The address for host-and-port text ("1.2.3.4:80", "[::1]:443", "name:80"), owning its bytes;
// empty when the text does not parse. IPv4 and IPv4-mapped literals give type 1, other IPv6
// literals type 4, anything else a name (at most 255 bytes).
Addr ParseAddr(std::string_view s);

// The complete address at the head of b (type byte unreduced), or an empty span.
std::span<const std::byte> SplitAddr(std::span<const std::byte> b) noexcept;

struct AddrResult {
  Addr addr;  // empty whenever ec is set
  std::error_code ec;
};

// Reads one address from r into the front of b and returns it as a view of b. Errors:
// net::Errc::short_buffer (b smaller than MaxAddrLen; nothing read), the stream's error
// (net::Errc::eof before the first byte, unexpected_eof inside), or ErrAddressNotSupported
// for a type byte other than 1, 3, 4 (only that byte is consumed).
net::awaitable<AddrResult> readAddr(net::StreamConn& r, std::span<std::byte> b);

// The readers readAddr hands over to once the type byte is in b[0]; b must hold the whole
// address (net::Errc::short_buffer otherwise).
net::awaitable<AddrResult> readIpv4Addr(net::StreamConn& r, std::span<std::byte> b);
net::awaitable<AddrResult> readDomainName(net::StreamConn& r, std::span<std::byte> b);
net::awaitable<AddrResult> readIpv6Addr(net::StreamConn& r, std::span<std::byte> b);

// Whether the handshake grants UDP ASSOCIATE. Off at start; the process turns it on before its
// control port opens, as every run has a UDP relay on its SOCKS port.
inline std::atomic<bool> UDPEnabled{false};

// The server side of the SOCKS5 greeting and request on a freshly accepted connection. Lenient:
// versions and reserved bytes are not checked, method 0 is always chosen. buf (at least
// MaxAddrLen bytes) is the work buffer; the target returned is a view into it.
//
// The greeting and the request are read in as few reads as they arrive in (each read takes
// whatever is there).
//
// - CONNECT: replies 05 00 00 01 00 00 00 00 00 00 (before any server is dialled) and returns the
//   target, with the reply's write error if it failed. Bytes the client sent after its request
//   without waiting for the reply, as far as they came with it, are handed back in early: they
//   are the start of the client's stream. early is emptied first in every case.
// - UDP ASSOCIATE while UDPEnabled: replies 05 00 00 + the connection's local address and returns
//   the requested address with InfoUDPAssociate.
// - anything else (BIND, UDP ASSOCIATE while disabled, unknown): ErrCommandNotSupported after the
//   request was read whole; nothing is written.
// - a bad address type: ErrAddressNotSupported; a failed read or method-choice write: its error.
// Logs nothing and closes nothing; the caller closes the connection on any error but
// InfoUDPAssociate.
net::awaitable<AddrResult> Handshake(net::StreamConn& rw, std::span<std::byte> buf,
                                     std::vector<std::byte>& early);

}  // namespace lp::socks
