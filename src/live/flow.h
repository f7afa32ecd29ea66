// Byte counts of the live view: per connection or association, and summed per run and process.
// "up" is what went to the server, "down" what came back from it, as the socket carried it
// (cipher framing included).
#pragma once

#include <atomic>
#include <cstdint>

namespace lp::live {

struct Bytes {
  std::uint64_t up = 0;
  std::uint64_t down = 0;

  Bytes& operator+=(const Bytes& o) noexcept {
    up += o.up;
    down += o.down;
    return *this;
  }
  friend Bytes operator+(Bytes a, const Bytes& b) noexcept { return a += b; }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Totals {
  Bytes tcp;
  Bytes udp;

  Bytes all() const noexcept { return tcp + udp; }
  friend bool operator==(const Totals&, const Totals&) = default;
};

// The counters of one connection or association. One writer (the thread that runs the
// connection) adds once per read or write call; any thread may read. With a single writer the
// addition needs no read-modify-write instruction: a relaxed load and store are plain moves, so
// the data path pays no lock and no fence.
class Flow {
 public:
  void addUp(std::uint64_t n) noexcept { add(up_, n); }
  void addDown(std::uint64_t n) noexcept { add(down_, n); }
  Bytes bytes() const noexcept {
    return {up_.load(std::memory_order_relaxed), down_.load(std::memory_order_relaxed)};
  }

 private:
  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n) noexcept {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
};

}  // namespace lp::live
