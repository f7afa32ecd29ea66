// Test doubles for the connection layer, and (through support/run.h) a runner for coroutines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/stream_conn.h"
#include "support/run.h"

namespace lp::test {

std::vector<std::byte> bytes(std::string_view s);
std::vector<std::byte> bytes(std::initializer_list<int> values);
std::string text(std::span<const std::byte> b);

// A stream connection whose reads are served from a fixed input, at most maxRead bytes each (the
// first ones at most readSizes[0], readSizes[1], ... when set), followed by readEnd (end of stream
// unless set otherwise). Writes are recorded one by one (a gathered write as one, as a socket makes
// it one system call); the write numbered failWriteAt (0-based) fails with writeError and writes
// nothing. A scattered read is one read. shutdownSend is recorded and succeeds.
class ScriptedConn final : public net::StreamConn {
 public:
  explicit ScriptedConn(std::vector<std::byte> input = {}, std::size_t maxRead = SIZE_MAX)
      : input_(std::move(input)), maxRead_(maxRead) {}

  net::awaitable<net::IoResult> readSome(std::span<std::byte> out) override;
  net::awaitable<net::IoResult> writeAll(std::span<const std::byte> in) override;
  net::awaitable<net::IoResult> readSomeInto(std::span<const std::span<std::byte>> pieces) override;
  net::awaitable<net::IoResult> writeAllOf(
      std::span<const std::span<const std::byte>> pieces) override;
  void cut() noexcept override { cut_ = true; }
  void close() noexcept override { closed_ = true; }
  net::awaitable<std::error_code> shutdownSend() override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

  std::error_code readEnd = net::Errc::eof;
  std::vector<std::size_t> readSizes;
  std::optional<std::size_t> failWriteAt;
  std::error_code writeError = std::make_error_code(std::errc::broken_pipe);

  std::size_t consumed() const { return pos_; }
  std::size_t readCalls() const { return readCalls_; }
  const std::vector<std::vector<std::byte>>& writes() const { return writes_; }
  std::vector<std::byte> written() const;
  bool closed() const { return closed_; }
  bool sendShut() const { return sendShut_; }
  void setAddrs(std::string local, std::string remote) {
    local_ = std::move(local);
    remote_ = std::move(remote);
  }

 private:
  // The most the next read may take.
  std::size_t nextMax() const {
    return readCalls_ <= readSizes.size() ? readSizes[readCalls_ - 1] : maxRead_;
  }

  std::vector<std::byte> input_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
  std::size_t readCalls_ = 0;
  std::vector<std::vector<std::byte>> writes_;
  bool cut_ = false;
  bool closed_ = false;
  bool sendShut_ = false;
  std::string local_ = "127.0.0.1:1080";
  std::string remote_ = "127.0.0.1:50000";
};

}  // namespace lp::test
