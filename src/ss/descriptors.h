// The open files that the SOCKS side of the process may hold at once. Whatever its clients hold,
// the control port must still answer and a new client must be served or refused at once, never
// left waiting in the listener's backlog for a descriptor: so the SOCKS side counts what it
// holds against a budget that leaves the rest of the open-file limit to the others, and refuses
// a client that does not fit.
//
// Every accepted client claims two (its own socket and the server connection it will make), and
// keeps one when its connection turns out to hold a UDP association; each ready connection to the
// server claims one until a client takes it over. Claims are given back when they go.
//
// Lives on the io thread, like everything it counts; no lock. The control server, on its own
// thread, shares nothing with it: the reserve below is what keeps its descriptors free.
#pragma once

#include <cstddef>
#include <limits>

namespace lp::ss {

// Kept out of the SOCKS side's reach whatever the limit, for everything else the process holds:
// the control server (its 64 connections, the one it accepts before it closes another, and its
// listener), the standard streams, the event descriptors of the two io loops, the run's listener
// and UDP socket, name lookups in flight and the logout client (its socket and the certificate
// files it reads). Below twice this, half the limit is kept instead, so a small limit still
// leaves the proxy something to serve with.
inline constexpr std::size_t kReservedDescriptors = 96;

// The most descriptors the UDP relay's associations get, whatever the limit: each holds a local
// port, and the system's ephemeral ports (about 28,000 on Linux by default) are shared by every
// process of the machine.
inline constexpr std::size_t kUdpShareCeiling = 8192;

// The descriptors left to the UDP relay's associations: a quarter of the limit, at most
// kUdpShareCeiling (which is also the share where the platform sets no limit); the bound the
// relay keeps its association count within.
std::size_t udpDescriptorShare(std::size_t openFileLimit) noexcept;

// What the SOCKS side may hold under an open-file limit: the limit less the reserve and the UDP
// share. No bound where the platform sets no limit (openFileLimit 0): descriptors are then bounded
// by memory only, and the control port cannot run short of them.
std::size_t socksDescriptorBudget(std::size_t openFileLimit) noexcept;

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t total) noexcept : total_(total) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Takes n when they fit, else nothing.
  bool take(std::size_t n) noexcept {
    if (n > total_ - held_) return false;
    held_ += n;
    return true;
  }
  void give(std::size_t n) noexcept { held_ -= n; }

  std::size_t total() const noexcept { return total_; }
  std::size_t held() const noexcept { return held_; }

 private:
  std::size_t total_;
  std::size_t held_ = 0;
};

// Descriptors taken from a budget, given back when the claim goes. The budget must outlive it.
class DescriptorClaim {
 public:
  DescriptorClaim() = default;
  // n descriptors of budget, or an empty claim when they do not fit.
  static DescriptorClaim take(DescriptorBudget& budget, std::size_t n) noexcept {
    return budget.take(n) ? DescriptorClaim(budget, n) : DescriptorClaim();
  }
  ~DescriptorClaim() { release(); }
  DescriptorClaim(DescriptorClaim&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.n_ = 0; }
  DescriptorClaim& operator=(DescriptorClaim&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = o.budget_;
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }

  explicit operator bool() const noexcept { return n_ != 0; }
  std::size_t size() const noexcept { return n_; }
  // Gives back all but n (never grows).
  void shrinkTo(std::size_t n) noexcept {
    if (n >= n_) return;
    budget_->give(n_ - n);
    n_ = n;
  }
  void release() noexcept { shrinkTo(0); }

 private:
  DescriptorClaim(DescriptorBudget& budget, std::size_t n) noexcept : budget_(&budget), n_(n) {}
  DescriptorBudget* budget_ = nullptr;
  std::size_t n_ = 0;
};

// The process's budget, sized from the open-file limit at first use (after the process has
// raised its limit at start). Io thread only.
DescriptorBudget& processDescriptors();

}  // namespace lp::ss
