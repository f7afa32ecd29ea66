// The programs an integration test runs: the built localproxy and, where the test has one, our far
// end. Their paths come from the build relative to the test program (see lp_integration_test), so
// the test compiles to the same object in every checkout.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace lp::test {

inline std::string besideTestProgram(const char* relative) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / relative).lexically_normal().string();
}

inline const std::string kBin = besideTestProgram(LOCALPROXY_BIN);
#ifdef LOCALPROXY_PEER
inline const std::string kPeer = besideTestProgram(LOCALPROXY_PEER);
#endif

}  // namespace lp::test
