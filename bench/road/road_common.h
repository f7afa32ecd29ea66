// Shared by the road benchmark's origin and probe: the byte pattern both ends agree on, clocks,
// addresses and small socket helpers. Linux only, loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace road {

// Every body either end sends is the pattern repeated from offset 0, so the other end can check
// it at any offset without keeping a copy of what was sent.
inline constexpr std::size_t kPatternSize = 16u << 20;

inline std::vector<unsigned char> makePattern() {
  std::vector<unsigned char> p(kPatternSize);
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < p.size(); i += 8) {
    // splitmix64: cheap, and nothing along the road can compress it.
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(p.data() + i, &z, 8);
  }
  return p;
}

// The pattern in an anonymous memory file, so bodies go out with sendfile() and the sender's
// own CPU stays out of the way of what is measured.
inline int patternFile(const std::vector<unsigned char>& p) {
  const int fd = memfd_create("road-pattern", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t off = 0;
  while (off < p.size()) {
    const ssize_t n = write(fd, p.data() + off, p.size() - off);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    off += static_cast<std::size_t>(n);
  }
  return fd;
}

// Counts bytes that differ from the pattern at stream offset `at`.
inline std::uint64_t mismatches(const std::vector<unsigned char>& p, std::uint64_t at,
                                const unsigned char* data, std::size_t n) {
  std::uint64_t bad = 0;
  while (n > 0) {
    const std::size_t off = static_cast<std::size_t>(at % p.size());
    const std::size_t len = std::min(n, p.size() - off);
    if (std::memcmp(p.data() + off, data, len) != 0) {
      for (std::size_t i = 0; i < len; ++i) bad += p[off + i] != data[i];
    }
    at += len;
    data += len;
    n -= len;
  }
  return bad;
}

inline double nowS() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double cpuS() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

inline void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// "127.0.0.1:1080" -> IPv4 socket address; IPv4 literals only (everything runs on loopback).
inline std::optional<sockaddr_in> parseAddr(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(hostPort.substr(0, colon));
  const int port = std::atoi(std::string(hostPort.substr(colon + 1)).c_str());
  if (port < 0 || port > 65535) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

inline void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Value of a header in an HTTP head (case-blind name), or -1.
inline long long headerNumber(std::string_view head, std::string_view name) {
  std::size_t p = 0;
  while ((p = head.find("\r\n", p)) != std::string_view::npos) {
    p += 2;
    if (head.size() >= p + name.size() + 1 && head[p + name.size()] == ':' &&
        strncasecmp(head.data() + p, name.data(), name.size()) == 0)
      return std::atoll(std::string(head.substr(p + name.size() + 1, 24)).c_str());
  }
  return -1;
}

}  // namespace road
