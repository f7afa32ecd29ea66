// Whether the test runs under Wine, for the few socket behaviours in which Wine differs from
// Windows (a test that meets one says which).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace lp::test {

inline bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace lp::test
