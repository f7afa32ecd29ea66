/*
 * Checks which probe URLs are accepted and how an accepted one is split into host, port, authority
 * and path. One parameterised test runs over the table below, where a case with a null host has to
 * be refused. A separate test covers the limit on the host's length.
 */
#include <gtest/gtest.h>

#include "ss/probe.h"

namespace lp::ss {
namespace {

struct UrlCase {
  const char* text;
  // An IPv6 host loses its brackets here, while authority keeps them.
  const char* host;  // null: refused
  unsigned port;
  const char* authority;
  // Includes the query but not the fragment.
  const char* path;
};
// GoogleTest prints parameters through this, so a failure shows the URL and not the bytes of the
// struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class ProbeUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ProbeUrlTest, ParsesOnlyPlainHttpUrls) {
  const UrlCase& c = GetParam();
  const ParsedUrl p = ParseProbeUrl(c.text);
  if (c.host == nullptr) {
    EXPECT_FALSE(p.error.empty()) << "accepted as host " << p.url.host;
    // A refused case has null for its other texts, so the comparisons below must not be reached.
    return;
  }
  ASSERT_TRUE(p.error.empty()) << p.error;
  EXPECT_EQ(p.url.host, c.host);
  EXPECT_EQ(p.url.port, c.port);
  EXPECT_EQ(p.url.authority, c.authority);
  EXPECT_EQ(p.url.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ProbeUrlTest,
    ::testing::Values(UrlCase{"http://example.com", "example.com", 80, "example.com", "/"},
                      UrlCase{"HTTP://Example.com:8080/a/b?x=1#frag", "Example.com", 8080,
                              "Example.com:8080", "/a/b?x=1"},
                      UrlCase{"http://127.0.0.1:1/", "127.0.0.1", 1, "127.0.0.1:1", "/"},
                      UrlCase{"http://[::1]:65535/x", "::1", 65535, "[::1]:65535", "/x"},
                      UrlCase{"http://h?q", "h", 80, "h", "/?q"},
                      UrlCase{"https://example.com/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"example.com/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://:80/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://user:pw@example.com/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://example.com:/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://example.com:0/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://example.com:65536/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://example.com:8o/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://[::1/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://[not-v6]/", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://[::1]x/", nullptr, 0, nullptr, nullptr},
                      // Whatever would break the request line or add a header is refused.
                      UrlCase{"http://a/ HTTP/1.1\r\nX-Evil: 1", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://a/b c", nullptr, 0, nullptr, nullptr},
                      UrlCase{"http://a/\x7f", nullptr, 0, nullptr, nullptr}));

// The two sides of the limit: 255 letters are accepted and 256 are refused, as the one-byte length
// of a SOCKS name can count no further.
TEST(ProbeUrl, HostsLongerThanAnAddressCanCarryAreRefused) {
  EXPECT_TRUE(ParseProbeUrl("http://" + std::string(255, 'a') + "/").error.empty());
  EXPECT_FALSE(ParseProbeUrl("http://" + std::string(256, 'a') + "/").error.empty());
}

}  // namespace
}  // namespace lp::ss
