// The address codec: the same bytes go through readAddr (served in reads of at most the size the
// first byte chooses), SplitAddr, String and, as text, ParseAddr. What one reader accepts the
// others must agree on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "socks/socks.h"
#include "support/memory_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t maxRead = (data[0] & 0x3F) + 1;
  const auto* in = reinterpret_cast<const std::byte*>(data + 1);
  const std::span<const std::byte> rest(in, size - 1);

  lp::test::ScriptedConn conn(std::vector<std::byte>(rest.begin(), rest.end()), maxRead);
  std::array<std::byte, lp::socks::MaxAddrLen> buf{};
  auto r = lp::test::run(lp::socks::readAddr(conn, buf));

  const auto split = lp::socks::SplitAddr(rest);
  (void)lp::socks::String(rest);
  if (!r.ec) {
    // readAddr took exactly one address: the one SplitAddr finds at the head.
    if (split.size() != r.addr.size() || conn.consumed() != r.addr.size()) __builtin_trap();
    const auto text = r.addr.String();
    auto back = lp::socks::ParseAddr(text);
    if (!back.empty()) (void)back.String();
  }

  const std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = lp::socks::ParseAddr(s);
  if (!parsed.empty()) {
    if (lp::socks::SplitAddr(parsed.bytes()).size() != parsed.size()) __builtin_trap();
    (void)parsed.String();
  }
  return 0;
}
