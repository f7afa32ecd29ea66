// Windows side of the platform layer.
// winsock2.h must come before windows.h, and the IP helper headers after both.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <mstcpip.h>
#include <shellapi.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <asio/error.hpp>

#include "net/error_text.h"
#include "net/interfaces.h"
#include "net/platform.h"
#include "net/shared_mutex.h"
#include "net/socket_conn.h"

namespace lp::net {
namespace {

std::string narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();  // the terminating NUL
  return s;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
  return w;
}

// Texts for the socket errors a user meets most, in the words POSIX systems use, for a system
// whose message table lacks them (Wine's has no socket texts at all).
const char* socketErrorText(int code) noexcept {
  switch (code) {
    case WSAEACCES:
      return "Permission denied";
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAECONNABORTED:
      return "Software caused connection abort";
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAEMFILE:
      return "Too many open files";
    case WSAENETDOWN:
      return "Network is down";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAENOBUFS:
      return "No buffer space available";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAHOST_NOT_FOUND:
      return "Host not found";
    case WSATRY_AGAIN:
      return "Host not found, try again";
    default:
      return nullptr;
  }
}

// The system's text for an error code, in the system's language, as UTF-8.
std::string systemText(int code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n != 0 ? narrow(text) : std::string();
  LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (!s.empty()) return s;
  if (const char* known = socketErrorText(code)) return known;
  return "error " + std::to_string(code);
}

bool toAddress(const SOCKET_ADDRESS& sa, asio::ip::address& out) {
  if (sa.lpSockaddr == nullptr) return false;
  switch (sa.lpSockaddr->sa_family) {
    case AF_INET: {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr)->sin_addr, 4);
      out = asio::ip::address_v4(b);
      return true;
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out = asio::ip::address_v6(b, in6->sin6_scope_id);
      return true;
    }
    default:
      return false;
  }
}

// System error codes with the system's own text, in UTF-8 whatever the language of Windows (the
// ANSI code page, which Asio's category asks for, is not what the UTF-8 console shows).
class SystemCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return systemText(code); }
};

const std::error_category& systemCategory() noexcept {
  static const SystemCategory category;
  return category;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:      // interrupt
    case CTRL_BREAK_EVENT:  // interrupt
    case CTRL_CLOSE_EVENT:  // terminate: the console window is closing
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::_Exit(0);
    default:
      return FALSE;
  }
}

}  // namespace

std::error_code listInterfaces(std::vector<Interface>& out) {
  out.clear();
  constexpr ULONG flags =
      GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<ULONGLONG> buf;  // 8-byte aligned, as the adapter records need
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes it and the call that fills it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size / sizeof(ULONGLONG) + 1, 0);
    size = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return {};
  if (rc != NO_ERROR) return {static_cast<int>(rc), systemCategory()};

  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
       a = a->Next) {
    Interface iface;
    iface.name = narrow(a->FriendlyName);
    const auto* hw = a->PhysicalAddress;
    const auto hwLen = std::min<std::size_t>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    if (std::any_of(hw, hw + hwLen, [](BYTE c) { return c != 0; }))
      iface.hardwareAddr.assign(hw, hw + hwLen);
    asio::ip::address addr;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (toAddress(u->Address, addr)) iface.addrs.push_back({addr, true});
    for (auto* any = a->FirstAnycastAddress; any != nullptr; any = any->Next)
      if (toAddress(any->Address, addr)) iface.addrs.push_back({addr, false});
    out.push_back(std::move(iface));
  }
  return {};
}

Unread peekUnread(SocketHandle handle) noexcept {
  // The socket may be in blocking mode (the completion port does not need it otherwise): ask
  // whether anything is there before looking at it.
  const auto s = static_cast<SOCKET>(handle);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &now);
  if (ready == 0) return Unread::nothing;
  if (ready == SOCKET_ERROR) return Unread::endOrError;
  char one = 0;
  const int n = ::recv(s, &one, 1, MSG_PEEK);
  return n > 0 ? Unread::bytes : Unread::endOrError;
}

bool acceptedSocketsInheritTuning() noexcept { return false; }

void setKeepAlive(SocketHandle handle, int periodSeconds) noexcept {
  const auto s = static_cast<SOCKET>(handle);
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // The idle time before the first probe and the time between probes, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(periodSeconds) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(periodSeconds) * 1000;
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

std::error_code setExclusiveAddress(SocketHandle handle) noexcept {
  const auto s = static_cast<SOCKET>(handle);
  // The two options exclude each other: SO_EXCLUSIVEADDRUSE is refused while SO_REUSEADDR is on.
  BOOL off = FALSE;
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&off), sizeof off) !=
          0 ||
      setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return {WSAGetLastError(), systemCategory()};
  return {};
}

// Asio's own category for socket calls, so that callers compare codes with asio::error values.
namespace {
std::error_code socketError(int e) noexcept { return {e, asio::error::get_system_category()}; }
}  // namespace

std::size_t receiveDatagrams(SocketHandle handle, std::span<Datagram> batch,
                             std::error_code& ec) noexcept {
  ec.clear();
  const auto s = static_cast<SOCKET>(handle);
  std::size_t got = 0;
  while (got < batch.size() && got < kMaxDatagramBatch) {
    Datagram& d = batch[got];
    int len = static_cast<int>(d.addr.capacity());
    const int n = ::recvfrom(s, reinterpret_cast<char*>(d.data), static_cast<int>(d.size), 0,
                             d.addr.data(), &len);
    if (n == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      // An ICMP error that an earlier send drew, or a datagram cut to the room: skip it.
      if (e == WSAECONNRESET || e == WSAENETRESET) continue;
      if (e == WSAEMSGSIZE) {
        d.addr.resize(static_cast<std::size_t>(len));
        ++got;
        continue;
      }
      if (got == 0) ec = socketError(e);
      break;
    }
    d.size = std::min(static_cast<std::size_t>(n), d.size);
    d.addr.resize(static_cast<std::size_t>(len));
    ++got;
  }
  return got;
}

std::size_t sendDatagrams(SocketHandle handle, std::span<const Datagram> batch,
                          std::error_code& ec) noexcept {
  ec.clear();
  const auto s = static_cast<SOCKET>(handle);
  std::size_t done = 0;
  for (; done < batch.size(); ++done) {
    const Datagram& d = batch[done];
    const auto* bytes = reinterpret_cast<const char*>(d.data);
    const int size = static_cast<int>(d.size);
    // A connected socket may refuse an address, even its peer's: none is passed.
    const int n = d.addr.port() == 0
                      ? ::send(s, bytes, size, 0)
                      : ::sendto(s, bytes, size, 0, d.addr.data(), static_cast<int>(d.addr.size()));
    if (n == SOCKET_ERROR) {
      ec = socketError(WSAGetLastError());
      break;
    }
  }
  return done;
}

std::size_t setReceiveBuffer(SocketHandle handle, std::size_t bytes) noexcept {
  const auto s = static_cast<SOCKET>(handle);
  const int want = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want), sizeof want);
  int got = 0;
  int len = sizeof got;
  if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &len) != 0 || got < 0)
    return 0;
  return static_cast<std::size_t>(got);
}

std::error_code lastSocketError() noexcept {
  const int code = WSAGetLastError();
  if (code == 0) return {};
  return {code, systemCategory()};
}

void clearSocketError() noexcept { WSASetLastError(0); }

std::string errorText(const std::error_code& ec) {
  // Asio's netdb and addrinfo categories are its system category on Windows.
  const std::error_category& c = ec.category();
  if (c == asio::error::get_system_category() || c == std::system_category() ||
      c == systemCategory())
    return systemText(ec.value());
  return ec.message();
}

std::FILE* openFile(const std::string& path, const char* mode, std::error_code& ec) {
  std::wstring wmode(mode, mode + std::strlen(mode));
  wmode += L'N';  // not inherited
  errno = 0;
  std::FILE* f = _wfopen(widen(path).c_str(), wmode.c_str());
  if (f == nullptr)
    ec = {errno != 0 ? errno : EIO, std::generic_category()};
  else
    ec.clear();
  return f;
}

bool isPathSeparator(char c) noexcept { return c == '/' || c == '\\'; }

std::error_code makeDirectory(const std::string& path) {
  if (::_wmkdir(widen(path).c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::int64_t fileSize(std::FILE* f) noexcept {
  struct _stati64 st {};
  if (::_fstati64(::_fileno(f), &st) != 0) return -1;
  return st.st_size;
}

bool truncateFile(std::FILE* f, std::int64_t size) noexcept {
  return ::_chsize_s(::_fileno(f), size) == 0;
}

std::string hostName() {
  wchar_t wide[256] = {};
  DWORD n = sizeof wide / sizeof wide[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide, &n)) return {};
  return narrow(wide);
}

// Asio's completion-port reactor has no wait for a socket's error alone: a reset is learnt at the
// next read or write instead.
void watchForSocketError(TcpConn&, std::shared_ptr<ErrorWatch>) {}

static_assert(sizeof(SRWLOCK) == sizeof(void*));

namespace {
PSRWLOCK srw(void** p) noexcept { return reinterpret_cast<PSRWLOCK>(p); }
}  // namespace

void SharedMutex::lock() noexcept { AcquireSRWLockExclusive(srw(&srw_)); }
bool SharedMutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(&srw_)) != 0; }
void SharedMutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(&srw_)); }
void SharedMutex::lock_shared() noexcept { AcquireSRWLockShared(srw(&srw_)); }
bool SharedMutex::try_lock_shared() noexcept { return TryAcquireSRWLockShared(srw(&srw_)) != 0; }
void SharedMutex::unlock_shared() noexcept { ReleaseSRWLockShared(srw(&srw_)); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void enableConsoleColours() noexcept {
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
      SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  // The messages are UTF-8 text.
  SetConsoleOutputCP(CP_UTF8);
  // Lines end in a bare LF, as on every other system; text mode would add a CR to each.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void exitOnTerminationSignals() noexcept { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void raiseOpenFileLimit() noexcept {}

std::size_t openFileLimit() noexcept { return 0; }

void releaseFreeMemory() noexcept {}

std::tm localTime(std::time_t t) noexcept {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace lp::net
