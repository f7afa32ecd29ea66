#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmds/windows/http/live_routes.h"

namespace lp::http {
namespace {

// A SOCKS client names its target freely: whatever bytes it sent come back as the same text, and
// nothing in them can change the answer's shape.
TEST(LiveRoutes, TargetsOfAnyTextStayTextInTheConnectionList) {
  const std::vector<std::string> targets = {
      "example.org:443", "a\"b.test:80",       "<img src=x onerror=alert(1)>:80",
      "back\\slash:1",   "ctl\x01\x1f.test:2", "ümlaut.test:3"};
  std::vector<live::ConnView> list;
  for (std::size_t i = 0; i < targets.size(); ++i)
    list.push_back({.id = i + 1,
                    .run = 2,
                    .client = "127.0.0.1:5000",
                    .target = targets[i],
                    .startedMs = 1700000000000,
                    .bytes = {3, 4}});
  const auto j = nlohmann::json::parse(ConnectionsJson(1700000000500, list));
  EXPECT_EQ(j["now_ms"], 1700000000500);
  ASSERT_EQ(j["connections"].size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& c = j["connections"][i];
    EXPECT_EQ(c["target"], targets[i]);
    EXPECT_EQ(c["id"], i + 1);
    EXPECT_EQ(c["up"], 3);
    EXPECT_EQ(c["down"], 4);
    EXPECT_EQ(c.size(), 7u) << c;  // id, client, target, run, started_ms, up, down: nothing else
  }
  // Bytes that are not UTF-8 become U+FFFD: the answer stays valid JSON.
  list = {{.id = 9, .target = "\xff\xfe.test:80"}};
  EXPECT_EQ(nlohmann::json::parse(ConnectionsJson(0, list))["connections"][0]["target"],
            "\ufffd\ufffd.test:80");
}

}  // namespace
}  // namespace lp::http
