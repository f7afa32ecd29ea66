#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/if_packet.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "net/platform.h"

namespace lp::net {
namespace {

Interface& interfaceNamed(std::vector<Interface>& list, const char* name) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.name == name; });
  if (it != list.end()) return *it;
  list.push_back(Interface{name, {}, {}});
  return list.back();
}

}  // namespace

std::error_code listInterfaces(std::vector<Interface>& out) {
  out.clear();
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {errno, std::system_category()};
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    Interface& iface = interfaceNamed(out, a->ifa_name);
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_INET: {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        iface.addrs.push_back({asio::ip::address_v4(b), a->ifa_netmask != nullptr});
        break;
      }
      case AF_INET6: {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        iface.addrs.push_back({asio::ip::address_v6(b), a->ifa_netmask != nullptr});
        break;
      }
#if defined(__linux__)
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        const auto len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char c) { return c != 0; }))
          iface.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
        break;
      }
#endif
      default:
        break;
    }
  }
  freeifaddrs(head);
  return {};
}

void setKeepAlive(SocketHandle fd, int periodSeconds) noexcept {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &periodSeconds, sizeof periodSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &periodSeconds, sizeof periodSeconds);
#endif
}

std::error_code setExclusiveAddress(SocketHandle) noexcept { return {}; }

std::error_code lastSocketError() noexcept {
  if (errno == 0) return {};
  return {errno, std::generic_category()};
}

void clearSocketError() noexcept { errno = 0; }

void enableConsoleColours() noexcept {}

namespace {
void exitAtOnce(int) { std::_Exit(0); }
}  // namespace

void exitOnTerminationSignals() noexcept {
  struct sigaction sa {};
  sa.sa_handler = exitAtOnce;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void raiseOpenFileLimit() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::size_t openFileLimit() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(lim.rlim_cur);
}

void releaseFreeMemory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace lp::net
