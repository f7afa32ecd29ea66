// The SOCKS5 greeting and request as a client sends them. The first byte chooses the largest read
// the connection serves (so every split of the rest is reachable) and whether UDP ASSOCIATE is
// granted; the rest is what the client sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "socks/socks.h"
#include "support/memory_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t maxRead = (data[0] & 0x3F) + 1;
  lp::socks::UDPEnabled = (data[0] & 0x40) != 0;
  const auto* in = reinterpret_cast<const std::byte*>(data + 1);
  lp::test::ScriptedConn conn(std::vector<std::byte>(in, in + size - 1), maxRead);
  if (data[0] & 0x80) conn.failWriteAt = 0;

  std::array<std::byte, lp::socks::MaxAddrLen> buf{};
  std::vector<std::byte> early;
  auto r = lp::test::run(lp::socks::Handshake(conn, buf, early));
  if (!r.addr.empty()) {
    // A returned target is whole: it splits back to itself and prints.
    if (lp::socks::SplitAddr(r.addr.bytes()).size() != r.addr.size()) __builtin_trap();
    (void)r.addr.String();
  }
  // Nothing is read twice or lost: the handshake's bytes and the early ones lie within the input.
  if (early.size() > conn.consumed()) __builtin_trap();
  return 0;
}
