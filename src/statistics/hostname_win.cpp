/*
 * Reads the computer's physical DNS host name as UTF-16 and returns it as UTF-8, or an empty
 * string on failure.
 */
#include <windows.h>

#include <string>

#include "statistics/hostname.h"

namespace lp::statistics {

std::string hostName() {
  wchar_t wide[256];
  DWORD n = sizeof wide / sizeof wide[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide, &n)) return {};
  // This call only measures. On success n leaves out the terminating NUL, so len does too and out
  // holds just the name.
  const int len =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace lp::statistics
