/*
 * Checks traffic counters from plain arithmetic up to the reports built on them. A Flow holds four
 * unsigned 64-bit counts, whose differences and sums wrap around. FlowStat gathers amounts through
 * its Add methods, and Report then gives what came in since the last report, followed by the
 * running totals. Those two lines go to the console log, or as JSON to the line writer passed to
 * SetLogger, which has to be taken away again before the test ends.
 */
#include "statistics/flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "net/platform.h"
#include "statistics/flow_stat.h"
#include "statistics/hostname.h"
#include "support/log_capture.h"

namespace lp::statistics {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Flow, Arithmetic) {
  struct Case {
    std::string name;
    Flow a;
    Flow b;
    // Holds a minus b, counter by counter. The sums and the empty flag after it concern a alone,
    // so b matters only here.
    Flow sub;
    std::uint64_t tcp;
    std::uint64_t udp;
    // In the wrapping rows kMax + 1 is 0 modulo 2^64, so a Flow with two nonzero counters still
    // counts as empty.
    bool empty;
  };
  const std::vector<Case> cases = {
      {"zeros", {}, {}, {}, 0, 0, true},
      {"each counter on its own", {1, 2, 3, 4}, {1, 1, 1, 1}, {0, 1, 2, 3}, 3, 7, false},
      {"only tcp rx", {5, 0, 0, 0}, {}, {5, 0, 0, 0}, 5, 0, false},
      {"only udp tx", {0, 0, 0, 9}, {}, {0, 0, 0, 9}, 0, 9, false},
      // Subtraction wraps: a counter that went round since b.
      {"sub wraps", {0, 1, 2, 3}, {1, 1, 1, 1}, {kMax, 0, 1, 2}, 1, 5, false},
      // The sums wrap too, and IsEmpty looks only at them.
      {"tcp sum wraps to zero", {kMax, 1, 0, 0}, {}, {kMax, 1, 0, 0}, 0, 0, true},
      {"udp sum wraps to zero", {0, 0, 2, kMax - 1}, {}, {0, 0, 2, kMax - 1}, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Sub(c.b), c.sub);
    EXPECT_EQ(c.a.Tcp(), c.tcp);
    EXPECT_EQ(c.a.Udp(), c.udp);
    EXPECT_EQ(c.a.IsEmpty(), c.empty);
  }
}

TEST(Flow, JSON) {
  EXPECT_EQ(ToJSON(Flow{0, 0, 12, 30}), R"({"tcp_rx":0,"tcp_tx":0,"udp_rx":12,"udp_tx":30})");
  // The largest count must keep all its digits; a detour through double would round it to
  // 18446744073709551616.
  EXPECT_EQ(ToJSON(Flow{kMax, 1, 2, 3}),
            R"({"tcp_rx":18446744073709551615,"tcp_tx":1,"udp_rx":2,"udp_tx":3})");
}

TEST(FlowStat, AddsWrapModulo2To64) {
  FlowStat s(0);
  s.AddTcpRx(kMax);
  s.AddTcpRx(1);
  s.AddUdpTx(kMax);
  s.AddUdpTx(3);
  EXPECT_EQ(s.Curr(), (Flow{0, 0, 0, 2}));
}

// Each step adds, then reports; the console gets the period line and the totals line.
TEST(FlowStat, ReportLinesOnTheConsole) {
  struct Step {
    Flow add;
    std::string period;
    std::string total;
  };
  const std::vector<Step> steps = {
      {{},
       "flow statistics: ==period 60s==: tcp: rx 0, tx 0; udp: rx 0, tx 0",
       "flow statistics: ====total=====: tcp: rx 0, tx 0, sum 0; total udp: rx 0, tx 0, sum 0"},
      {{100, 0, 0, 40},
       "flow statistics: ==period 60s==: tcp: rx 100, tx 0; udp: rx 0, tx 40",
       "flow statistics: ====total=====: tcp: rx 100, tx 0, sum 100; total udp: rx 0, tx 40, sum "
       "40"},
      {{},
       "flow statistics: ==period 60s==: tcp: rx 0, tx 0; udp: rx 0, tx 0",
       "flow statistics: ====total=====: tcp: rx 100, tx 0, sum 100; total udp: rx 0, tx 40, sum "
       "40"},
      {{1, 2, 3, 4},
       "flow statistics: ==period 60s==: tcp: rx 1, tx 2; udp: rx 3, tx 4",
       "flow statistics: ====total=====: tcp: rx 101, tx 2, sum 103; total udp: rx 3, tx 44, sum "
       "47"},
  };
  // One object serves all steps, so their order matters: periods start afresh while totals build
  // up. The last step adds 1 and 2 to tcp totals of 100 and 0, giving 101 and 2, sum 103.
  FlowStat s(60);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    s.AddTcpRx(steps[i].add.TcpRx);
    s.AddTcpTx(steps[i].add.TcpTx);
    s.AddUdpRx(steps[i].add.UdpRx);
    s.AddUdpTx(steps[i].add.UdpTx);
    test::LogCapture log;
    s.Report(TimePoint{});
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The level is looked for in the raw lines, because the compared messages no longer carry it.
    for (const auto& l : lines) EXPECT_NE(l.find("INFO"), std::string::npos);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{steps[i].period, steps[i].total}));
  }
}

TEST(FlowStat, ReportRecordsToALineWriter) {
  std::vector<std::string> lines;
  SetLogger([&](std::string_view l) { lines.emplace_back(l); });
  FlowStat s(60);
  s.AddUdpRx(12);
  s.AddUdpTx(30);
  test::LogCapture log;
  // The 999 ms are cut off, not rounded up: the expected timestamp ends in 600, not 601.
  s.Report(TimePoint(std::chrono::milliseconds(1773489600999)));
  s.AddTcpTx(5);
  s.Report(TimePoint(std::chrono::seconds(1773489660)));
  // The writer's lambda refers to the local vector, so it must be detached before that vector goes
  // away.
  SetLogger({});
  EXPECT_TRUE(log.Lines().empty());
  const std::string host = R"("hostname":")" + Hostname + R"(")";
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"({"timestamp":1773489600,)" + host +
                    R"(,"interval":60,"period":{"tcp_rx":0,"tcp_tx":0,"udp_rx":12,"udp_tx":30}})",
                R"({"timestamp":1773489600,)" + host +
                    R"(,"process":{"tcp_rx":0,"tcp_tx":0,"udp_rx":12,"udp_tx":30}})",
                R"({"timestamp":1773489660,)" + host +
                    R"(,"interval":60,"period":{"tcp_rx":0,"tcp_tx":5,"udp_rx":0,"udp_tx":0}})",
                R"({"timestamp":1773489660,)" + host +
                    R"(,"process":{"tcp_rx":0,"tcp_tx":5,"udp_rx":12,"udp_tx":30}})",
            }));
}

TEST(Hostname, IsTheSystemsName) {
  // Needed beside the comparison, which would also pass if both names were empty.
  EXPECT_FALSE(Hostname.empty());
  EXPECT_EQ(Hostname, net::hostName());
}

}  // namespace
}  // namespace lp::statistics
