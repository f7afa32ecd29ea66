/*
 * Plays back a fixed input to a reader and records what a writer sends, with no real I/O and
 * nothing to wait for. Reads move one position through the input, while writes add entries to a
 * list whose length also numbers the next write. Once cut, reads, writes and shutdownSend report a
 * timeout and leave both untouched.
 */
#include "support/memory_conn.h"

#include <algorithm>
#include <cstring>

namespace lp::test {

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::string text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

net::awaitable<net::IoResult> ScriptedConn::readSome(std::span<std::byte> out) {
  // Counted before nextMax runs, since nextMax takes entry readCalls_ - 1: the first call must see
  // 1 to pick readSizes[0].
  ++readCalls_;
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (out.empty()) co_return net::IoResult{};
  if (pos_ >= input_.size()) co_return net::IoResult{readEnd, 0};
  const std::size_t n = std::min({out.size(), nextMax(), input_.size() - pos_});
  std::memcpy(out.data(), input_.data() + pos_, n);
  pos_ += n;
  co_return net::IoResult{{}, n};
}

net::awaitable<net::IoResult> ScriptedConn::writeAll(std::span<const std::byte> in) {
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  if (failWriteAt && *failWriteAt == writes_.size()) {
    // An empty entry keeps the numbering going: with failWriteAt 1 the second write fails, the
    // list grows to 2, and the third write succeeds.
    writes_.emplace_back();
    co_return net::IoResult{writeError, 0};
  }
  writes_.emplace_back(in.begin(), in.end());
  co_return net::IoResult{{}, in.size()};
}

net::awaitable<net::IoResult> ScriptedConn::readSomeInto(
    std::span<const std::span<std::byte>> pieces) {
  ++readCalls_;
  if (cut_) co_return net::IoResult{net::Errc::timeout, 0};
  std::size_t room = 0;
  for (const auto& p : pieces) room += p.size();
  if (room == 0) co_return net::IoResult{};
  if (pos_ >= input_.size()) co_return net::IoResult{readEnd, 0};
  const std::size_t n = std::min({room, nextMax(), input_.size() - pos_});
  net::scatterCopy(pieces, {input_.data() + pos_, n});
  pos_ += n;
  co_return net::IoResult{{}, n};
}

net::awaitable<net::IoResult> ScriptedConn::writeAllOf(
    std::span<const std::span<const std::byte>> pieces) {
  std::vector<std::byte> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  // Joined first, so a gathered write takes one number and fails or succeeds whole.
  co_return co_await writeAll(all);
}

net::awaitable<std::error_code> ScriptedConn::shutdownSend() {
  if (cut_) co_return net::Errc::timeout;
  sendShut_ = true;
  co_return std::error_code{};
}

std::vector<std::byte> ScriptedConn::written() const {
  std::vector<std::byte> all;
  for (const auto& w : writes_)
    if (!(failWriteAt && &w == &writes_[*failWriteAt])) all.insert(all.end(), w.begin(), w.end());
  return all;
}

}  // namespace lp::test
