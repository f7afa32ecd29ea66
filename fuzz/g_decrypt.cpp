// Sealed texts from site-list files and the partner token: the first byte chooses the key length
// (including wrong ones); the rest is the sealed text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "g/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::byte key[32] = {std::byte{1}, std::byte{2}, std::byte{3}};
  static constexpr std::size_t lengths[] = {16, 24, 32, 0, 15, 17, 31, 1};
  const std::span<const std::byte> k(key, lengths[data[0] & 7]);
  auto r = lp::g::Decrypt(k, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (r.ec && !r.text.empty()) __builtin_trap();
  return 0;
}
