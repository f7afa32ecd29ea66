/*
 * Chooses and appends the identity tag on a SOCKS target address. SetTagState swaps in an
 * immutable snapshot under a mutex, and TargetAppendUid works from a single snapshot, so the token
 * and its key always match. The append functions take the address by value and return it, tagged
 * or unchanged.
 */
#include "ss/tag.h"

#include <mutex>
#include <vector>

#include "config/config.h"
#include "core/cipher.h"
#include "g/log.h"
#include "ss/proxy.h"

#ifndef LOCALPROXY_SDK_CRYPT_KEY
#error "LOCALPROXY_SDK_CRYPT_KEY must be set by the build"
#endif

namespace lp::ss {
namespace {

std::mutex gTagMutex;
std::shared_ptr<const TagState> gTag = std::make_shared<const TagState>();

}  // namespace

void SetTagState(TagState state) {
  // Without a token the key stays as passed in, since TargetAppendUid reads it only when there is
  // a token.
  if (!state.KdToken.empty()) state.SealKey = core::GetCryptKey(SdkCryptKeyText());
  // Built before locking, so the mutex covers just the pointer swap; readers holding the old
  // snapshot keep it alive.
  auto next = std::make_shared<const TagState>(std::move(state));
  std::lock_guard lock(gTagMutex);
  gTag = std::move(next);
}

std::shared_ptr<const TagState> CurrentTagState() {
  std::lock_guard lock(gTagMutex);
  return gTag;
}

std::string SdkCryptKeyText() {
  const auto cfg = config::Get();
  const std::string& configured = cfg->KD.SdkCryptKey;
  return configured.empty() ? std::string(LOCALPROXY_SDK_CRYPT_KEY) : configured;
}

socks::Addr TargetAppendUid(socks::Addr tgt) {
  const auto state = CurrentTagState();
  // A token wins over the uid, and if sealing it fails the address goes out untagged, with no
  // fallback to the uid.
  if (!state->KdToken.empty())
    return SocksAppendToken(std::move(tgt), state->KdToken, state->SealKey);
  if (state->ClientUid != 0) return SocksAppendUid(std::move(tgt), state->ClientUid);
  return tgt;
}

socks::Addr SocksAppendUid(socks::Addr addr, std::uint64_t uid) {
  addr[0] = static_cast<std::byte>(static_cast<std::uint8_t>(addr[0]) + socks::LmAtypDivision);
  std::array<std::byte, 8> le;
  std::string shown = "[";
  for (std::size_t i = 0; i < le.size(); ++i) {
    // For uid 258 the bytes are 2, 1, then six zeros.
    le[i] = static_cast<std::byte>(uid >> (8 * i));
    if (i > 0) shown += ' ';
    shown += std::to_string(static_cast<unsigned>(le[i]));
  }
  shown += ']';
  log::Info("SocksAppendUid buf: {}", shown);
  addr.append(le);
  return addr;
}

socks::Addr SocksAppendToken(socks::Addr addr, std::string_view token) {
  if (token.empty()) return addr;
  return SocksAppendToken(std::move(addr), token, core::GetCryptKey(SdkCryptKeyText()));
}

socks::Addr SocksAppendToken(socks::Addr addr, std::string_view token,
                             std::span<const std::byte, 16> key) {
  if (token.empty()) return addr;
  const auto sealed = core::ExEncrypt(key, token);
  // Checked before the type byte changes, so a failure returns the address intact; 0xFFFF is the
  // most two length bytes can hold.
  if (sealed.ec || sealed.text.size() > 0xFFFF) return addr;
  addr[0] = static_cast<std::byte>(static_cast<std::uint8_t>(addr[0]) + socks::LmAtypDivision);
  std::vector<std::byte> tail;
  tail.reserve(3 + sealed.text.size());
  tail.push_back(std::byte{1});
  // A sealed length of 300 is written as 01 2C.
  tail.push_back(static_cast<std::byte>(sealed.text.size() >> 8));
  tail.push_back(static_cast<std::byte>(sealed.text.size() & 0xFF));
  for (char c : sealed.text) tail.push_back(static_cast<std::byte>(c));
  addr.append(tail);
  return addr;
}

}  // namespace lp::ss
