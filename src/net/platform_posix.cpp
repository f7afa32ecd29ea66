/*
 * Implements the platform layer on POSIX system calls. Most functions wrap one or two calls and
 * turn errno into an error code or a plain fallback value, so errno must be read before another
 * call can change it. Batched datagram calls have a Linux form, which hands the kernel up to 64
 * messages at once, and a portable form with one call per datagram; both retry through the same
 * helper and advance a count of finished datagrams. The socket error watch is the one asynchronous
 * part: a single wait whose handler either reports, stops or arms the next wait.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <asio/error.hpp>

#if defined(__linux__)
#include <linux/if_packet.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "net/error_text.h"
#include "net/interfaces.h"
#include "net/platform.h"
#include "net/socket_conn.h"

namespace lp::net {
namespace {

// Finds the entry by a linear search or appends an empty one. The reference points into the
// vector, so it holds only until the next append; the caller fetches it anew for each address
// record.
Interface& interfaceNamed(std::vector<Interface>& list, const char* name) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.name == name; });
  if (it != list.end()) return *it;
  list.push_back(Interface{name, {}, {}});
  return list.back();
}

}  // namespace

// getifaddrs yields one record per address, so an interface with an IPv4 and an IPv6 address comes
// up several times; the records are merged by name into one entry.
std::error_code listInterfaces(std::vector<Interface>& out) {
  out.clear();
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {errno, std::system_category()};
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    Interface& iface = interfaceNamed(out, a->ifa_name);
    // The lookup above comes first on purpose: an interface without an address is still listed,
    // with empty addrs.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_INET: {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        // The flag records whether the system gave a netmask with the address.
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
        // sll_halen is the length the link claims, while sll_addr has room for 8 bytes; the
        // smaller of the two keeps the copy inside the array.
        const auto len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        // An all-zero address, as loopback has, or one of length 0 leaves hardwareAddr empty.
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
  // With a period of 15, the first probe goes out after 15 idle seconds and further ones 15
  // seconds apart. Where these options are not defined, the system's own times apply.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &periodSeconds, sizeof periodSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &periodSeconds, sizeof periodSeconds);
#endif
}

Unread peekUnread(SocketHandle fd) noexcept {
  char one = 0;
  // MSG_PEEK leaves the byte for the real reader, and MSG_DONTWAIT keeps the call from blocking
  // even on a blocking socket. A result of 0 is the peer's orderly end and falls through to
  // endOrError.
  const ssize_t n = ::recv(fd, &one, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Unread::bytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Unread::nothing;
  return Unread::endOrError;
}

bool acceptedSocketsInheritTuning() noexcept {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

std::error_code setExclusiveAddress(SocketHandle) noexcept { return {}; }

namespace {
// Asio's own category, so that callers compare the codes with asio::error values.
std::error_code socketError(int e) noexcept { return {e, asio::error::get_system_category()}; }

// A connected UDP socket reports the ICMP error that an earlier datagram drew (the peer's port
// was closed) on its next call, once; that call is made again.
bool retryCall(int e) noexcept { return e == EINTR || e == ECONNREFUSED; }
}  // namespace

#if defined(__linux__)

// The kernel writes straight into the callers' buffers and endpoints. Since size turns from room
// into length, a caller that reuses the batch must set it back to the room first; entries past the
// returned count keep theirs.
std::size_t receiveDatagrams(SocketHandle s, std::span<Datagram> batch,
                             std::error_code& ec) noexcept {
  ec.clear();
  const std::size_t count = std::min(batch.size(), kMaxDatagramBatch);
  std::array<mmsghdr, kMaxDatagramBatch> msgs;
  std::array<iovec, kMaxDatagramBatch> iov;
  for (std::size_t i = 0; i < count; ++i) {
    Datagram& d = batch[i];
    iov[i] = {d.data, d.size};
    // The arrays start uninitialised, so each header used is zeroed before its fields are set.
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = d.addr.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.addr.capacity());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(s, msgs.data(), static_cast<unsigned>(count), 0, nullptr);
  } while (got < 0 && retryCall(errno));
  if (got <= 0) {
    ec = got < 0 ? socketError(errno) : socketError(EAGAIN);
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    Datagram& d = batch[static_cast<std::size_t>(i)];
    d.size = std::min<std::size_t>(msgs[static_cast<std::size_t>(i)].msg_len, d.size);
    // The endpoint must take the length the kernel wrote, which differs between IPv4 and IPv6.
    d.addr.resize(msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(got);
}

// Works in chunks of at most 64: a batch of 150 goes out as 64, 64 and 22. If the second call
// sends only 10, done becomes 74 and the next chunk starts at datagram 74, so order is kept and
// none is skipped.
std::size_t sendDatagrams(SocketHandle s, std::span<const Datagram> batch,
                          std::error_code& ec) noexcept {
  ec.clear();
  std::size_t done = 0;
  while (done < batch.size()) {
    const std::size_t count = std::min(batch.size() - done, kMaxDatagramBatch);
    std::array<mmsghdr, kMaxDatagramBatch> msgs;
    std::array<iovec, kMaxDatagramBatch> iov;
    for (std::size_t i = 0; i < count; ++i) {
      const Datagram& d = batch[done + i];
      iov[i] = {d.data, d.size};
      msgs[i] = {};
      // With port 0 the name stays null from the zeroed header, which makes the kernel use the
      // connected peer.
      if (d.addr.port() != 0) {
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.addr.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.addr.size());
      }
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    do {
      sent = ::sendmmsg(s, msgs.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (sent < 0 && retryCall(errno));
    if (sent < 0) {
      ec = socketError(errno);
      // done still counts what earlier chunks sent, so the caller can resume at batch[done].
      return done;
    }
    // A short count means the next datagram failed: the next call reports why.
    done += static_cast<std::size_t>(sent);
  }
  return done;
}

#else

std::size_t receiveDatagrams(SocketHandle s, std::span<Datagram> batch,
                             std::error_code& ec) noexcept {
  ec.clear();
  std::size_t got = 0;
  for (; got < batch.size() && got < kMaxDatagramBatch; ++got) {
    Datagram& d = batch[got];
    // recvfrom overwrites len with the address's real length, so it is set to the full capacity
    // for each datagram.
    socklen_t len = static_cast<socklen_t>(d.addr.capacity());
    ssize_t n;
    do {
      n = ::recvfrom(s, d.data, d.size, 0, d.addr.data(), &len);
    } while (n < 0 && retryCall(errno));
    if (n < 0) {
      // Once something has arrived, a later failure, usually just an empty queue, only ends the
      // batch.
      if (got == 0) ec = socketError(errno);
      break;
    }
    d.size = std::min(static_cast<std::size_t>(n), d.size);
    d.addr.resize(len);
  }
  return got;
}

// Stops at the first datagram that fails, so done is both the count sent and the index of the
// failed one.
std::size_t sendDatagrams(SocketHandle s, std::span<const Datagram> batch,
                          std::error_code& ec) noexcept {
  ec.clear();
  std::size_t done = 0;
  for (; done < batch.size(); ++done) {
    const Datagram& d = batch[done];
    ssize_t n;
    do {
      n = d.addr.port() == 0 ? ::send(s, d.data, d.size, MSG_NOSIGNAL)
                             : ::sendto(s, d.data, d.size, MSG_NOSIGNAL, d.addr.data(),
                                        static_cast<socklen_t>(d.addr.size()));
    } while (n < 0 && retryCall(errno));
    if (n < 0) {
      ec = socketError(errno);
      break;
    }
  }
  return done;
}

#endif

std::size_t setReceiveBuffer(SocketHandle s, std::size_t bytes) noexcept {
  // The cap of 2^30 keeps the conversion to int from overflowing.
  const int want = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got < 0) return 0;
#if defined(__linux__)
  // With a system cap of 1 MiB, a request for 4 MiB is granted 1 MiB, reads back as 2 MiB and is
  // returned as 1 MiB.
  got /= 2;
#endif
  return static_cast<std::size_t>(got);
}

// Successful calls do not reset errno, so the result means something only if clearSocketError ran
// before the call in question.
std::error_code lastSocketError() noexcept {
  if (errno == 0) return {};
  return {errno, std::generic_category()};
}

void clearSocketError() noexcept { errno = 0; }

std::string errorText(const std::error_code& ec) { return ec.message(); }

std::FILE* openFile(const std::string& path, const char* mode, std::error_code& ec) {
  errno = 0;
  // The added 'e' opens the file close-on-exec: "rb" becomes "rbe". Clearing errno first lets a
  // failure that sets none be told apart and reported as EIO.
  std::FILE* f = std::fopen(path.c_str(), (std::string(mode) + 'e').c_str());
  if (f == nullptr)
    ec = {errno != 0 ? errno : EIO, std::generic_category()};
  else
    ec.clear();
  return f;
}

bool isPathSeparator(char c) noexcept { return c == '/'; }

std::error_code makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  return {errno, std::generic_category()};
}

// Counts what has reached the descriptor; bytes still in the stream's buffer are not included.
std::int64_t fileSize(std::FILE* f) noexcept {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return -1;
  return st.st_size;
}

// Neither flushes the stream nor moves its position, so buffered writes need a flush beforehand.
bool truncateFile(std::FILE* f, std::int64_t size) noexcept {
  return ::ftruncate(::fileno(f), static_cast<off_t>(size)) == 0;
}

std::string hostName() {
#ifdef HOST_NAME_MAX
  char buf[HOST_NAME_MAX + 1] = {};
#else
  char buf[256] = {};
#endif
  // gethostname may leave a cut name unterminated; the zeroed last byte, kept out of its reach,
  // ends the string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void watchForSocketError(TcpConn& conn, std::shared_ptr<ErrorWatch> watch) {
  // The wait fires once. The handler holds the connection by reference but shares ownership of the
  // watch, so it can ask the watch whether the connection may still be touched.
  conn.socket().async_wait(asio::ip::tcp::socket::wait_error, [&conn, watch = std::move(watch)](
                                                                  std::error_code ec) mutable {
    // A closed socket ends the wait; once the watch has ended, the connection may be gone.
    if (ec || watch->ended()) return;
    const int fd = conn.socket().native_handle();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      // Reading SO_ERROR also cleared it on the socket, so the code must be passed on here.
      watch->fire(std::error_code(err, asio::error::get_system_category()));
      return;
    }
    // No error: urgent data, or an error that a read or write of the relay took first and
    // reports itself. The urgent byte is out of band and never relayed: it is taken here, or the
    // socket would stay ready and the watch spin on it. With nothing urgent to take, the watch
    // has nothing left to tell.
    char urgent = 0;
    if (::recv(fd, &urgent, 1, MSG_OOB) == 1) watchForSocketError(conn, std::move(watch));
  });
}

std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

void enableConsoleColours() noexcept {}

namespace {
// Runs as a signal handler: _Exit is allowed there, whereas exit would run destructors and atexit
// handlers in the middle of interrupted code.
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
  // A process may raise its soft limit up to the hard one without privileges. If that is refused,
  // the old limit stays, and openFileLimit shows the one in force.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::size_t openFileLimit() noexcept {
  rlimit lim{};
  // An unlimited setting and a failed query both give 0, so callers must not take 0 as "no files
  // allowed".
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
  // localtime_r fills the caller's own structure, while localtime would share a static one between
  // threads.
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace lp::net
