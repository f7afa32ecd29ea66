/*
 * Reads the host name through gethostname and returns an empty string when the call fails.
 */
#include <unistd.h>

#include <climits>

#include "statistics/hostname.h"

namespace lp::statistics {

std::string hostName() {
#ifdef HOST_NAME_MAX
  char buf[HOST_NAME_MAX + 1] = {};
#else
  char buf[256] = {};
#endif
  // The zeroed last byte is kept out of the call's reach, so even a cut name ends in NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace lp::statistics
