// The programs an integration test runs: the built localproxy and, where the test has one, our far
// end (their paths come from the build, see lp_integration_test).
#pragma once

#include <string>

namespace lp::test {

inline const std::string kBin = LOCALPROXY_BIN;
#ifdef LOCALPROXY_PEER
inline const std::string kPeer = LOCALPROXY_PEER;
#endif

}  // namespace lp::test
