#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "statistics/log_capture.h"
#include "statistics/statistics.h"
#include "support/temp_dir.h"

namespace lp::statistics {
namespace {

namespace fs = std::filesystem;

// The per-user flow line's fields joined with its 0x01 separator.
std::string fields(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '\x01';
    out += p;
    first = false;
  }
  return out;
}

TEST(Tables, EmptySnapshots) {
  DstFlows dsts;
  UserFlows users;
  UserDstFlows userDsts;
  testing::LogCapture log(log::Level::debug);
  auto d = dsts.Statistic();
  auto u = users.Statistic();
  auto ud = userDsts.Statistic();
  // Each snapshot writes its timing line; the per-user one shares the per-user table's name.
  const auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].starts_with("[DstFlows Statistic] took ")) << msgs[0];
  EXPECT_TRUE(msgs[1].starts_with("[UserFlows Statistic] took ")) << msgs[1];
  EXPECT_TRUE(msgs[2].starts_with("[UserFlows Statistic] took ")) << msgs[2];
  ASSERT_TRUE(d.bundle && u.bundle);
  EXPECT_FALSE(d.e || u.e || ud.e);
  EXPECT_EQ(d.bundle->MarshalJSON(), "null");
  EXPECT_EQ(u.bundle->MarshalJSON(), "null");
  EXPECT_TRUE(ud.result.empty());
}

// Traffic, a snapshot that reports it, a snapshot that removes it, then fresh traffic for the
// same keys: it makes new entries, which take the values of their own first add.
TEST(Tables, SnapshotsReportThenRemoveIdleEntries) {
  DstFlows dsts;
  dsts.AddTcpRx("a", "1.1.1.1", 100);
  dsts.AddTcpRx("b", "2.2.2.2", 0);
  dsts.AddUdpTx("a", "9.9.9.9", 5);  // an existing entry keeps the address of its first add
  dsts.AddTcpTx("<&>", "3.3.3.3", 1);
  EXPECT_EQ(
      dsts.Statistic().bundle->Data,
      R"([{"dst_ip":"3.3.3.3","host":"\u003c\u0026\u003e","flow":{"tcp_rx":0,"tcp_tx":1,"udp_rx":0,"udp_tx":0}},)"
      R"({"dst_ip":"1.1.1.1","host":"a","flow":{"tcp_rx":100,"tcp_tx":0,"udp_rx":0,"udp_tx":5}}])");
  dsts.AddUdpRx("a", "1.1.1.1", 7);
  EXPECT_EQ(
      dsts.Statistic().bundle->Data,
      R"([{"dst_ip":"1.1.1.1","host":"a","flow":{"tcp_rx":0,"tcp_tx":0,"udp_rx":7,"udp_tx":0}}])");
  EXPECT_EQ(dsts.Statistic().bundle->Data, "null");
  dsts.AddTcpRx("a", "4.4.4.4", 1);
  EXPECT_EQ(
      dsts.Statistic().bundle->Data,
      R"([{"dst_ip":"4.4.4.4","host":"a","flow":{"tcp_rx":1,"tcp_tx":0,"udp_rx":0,"udp_tx":0}}])");

  UserFlows users;
  users.AddTcpRx(42, 100);
  users.AddTcpTx(7, 0);
  users.AddUdpRx(18446744073709551615u, 3);
  EXPECT_EQ(
      users.Statistic().bundle->Data,
      R"([{"uid":42,"flow":{"tcp_rx":100,"tcp_tx":0,"udp_rx":0,"udp_tx":0}},)"
      R"({"uid":18446744073709551615,"flow":{"tcp_rx":0,"tcp_tx":0,"udp_rx":3,"udp_tx":0}}])");
  EXPECT_EQ(users.Statistic().bundle->Data, "null");

  UserDstFlows userDsts;
  userDsts.AddUdpTx(42, 1, "h", "1.2.3.4", 10);
  userDsts.AddUdpRx(42, 2, "other", "1.2.3.4", 20);
  userDsts.AddTcpRx(42, 1, "h", "5.6.7.8", 0);
  auto r = userDsts.Statistic().result;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Uid, 42u);
  EXPECT_EQ(r[0].Cid, 1);
  EXPECT_EQ(r[0].Host, "h");
  EXPECT_EQ(r[0].DstIP, "1.2.3.4");
  EXPECT_EQ(r[0].Flow, (Flow{0, 0, 20, 10}));
  std::string json;
  AppendJSON(json, r[0]);
  EXPECT_EQ(
      json,
      R"({"uid":42,"cid":1,"dst_ip":"1.2.3.4","host":"h","flow":{"tcp_rx":0,"tcp_tx":0,"udp_rx":20,"udp_tx":10}})");
  EXPECT_TRUE(userDsts.Statistic().result.empty());
  // The user's address entry is gone: the next add makes a new one, with its own cid and host.
  userDsts.AddUdpTx(42, 3, "new", "1.2.3.4", 1);
  r = userDsts.Statistic().result;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Cid, 3);
  EXPECT_EQ(r[0].Host, "new");
  EXPECT_EQ(r[0].Flow, (Flow{0, 0, 0, 1}));
}

TEST(UserDstFlowLine, Fields) {
  struct Case {
    UserDstFlow flow;
    bool dev;
    std::string want;
  };
  const std::string t = "2026-03-14 12:00:00";
  const std::vector<Case> cases = {
      {{42, 9, "1.2.3.4", "h", Flow{0, 0, 20, 10}},
       false,
       fields({t, "0", "00000000000000000042", "1.2.3.4", "h", "n", "0", "0", "10", "20"})},
      {{18446744073709551615u, 0, "::1", "", Flow{1, 2, 3, 4}},
       true,
       fields({t, "1", "18446744073709551615", "::1", "", "n", "2", "1", "4", "3"})},
      // A host name cannot add fields or lines.
      {{7, 0, "1.1.1.1\n", "evil\x01x\r\nforged", Flow{}},
       false,
       fields({t, "0", "00000000000000000007", "1.1.1.1?", "evil?x??forged", "n", "0", "0", "0",
               "0"})},
  };
  for (const auto& c : cases) EXPECT_EQ(userDstFlowLine(c.flow, t, c.dev, "n"), c.want);
}

// A snapshot with a per-user logger writes its entries through it on a task of its own.
TEST(UserDstFlows, SnapshotWritesThePerUserLog) {
  const fs::path dir = test::makeTempDir("userlog");
  const fs::path file = dir / "flow.log";
  auto logger = std::make_shared<g::RotateLogger>(
      3600, [&](std::int64_t) { return file.string(); }, false);
  std::vector<std::jthread> tasks;  // joined on every way out
  UserDstFlows table([&](std::function<void()> task) { tasks.emplace_back(std::move(task)); });

  SetUserLogger(logger);
  config::Config dev;
  dev.IsDev = true;
  config::Replace(dev);
  table.Statistic();  // nothing to write: a task runs, but makes no file
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0].join();
  EXPECT_FALSE(fs::exists(file));
  table.AddTcpTx(42, 1, "h", "1.2.3.4", 10);
  table.AddUdpRx(7, 1, "g", "5.6.7.8", 20);
  table.Statistic();
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1].join();
  SetUserLogger(nullptr);
  table.AddTcpTx(42, 1, "h", "1.2.3.4", 10);
  table.Statistic();  // no logger: no task
  config::Replace(config::Config{});
  logger.reset();  // closes the file (Windows removes no open file)

  EXPECT_EQ(tasks.size(), 2u);
  std::vector<std::string> lines;
  {
    std::ifstream in(file, std::ios::binary);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_EQ(lines.size(), 2u);
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  const std::string rest[] = {
      fields({"", "1", "00000000000000000007", "5.6.7.8", "g", Hostname, "0", "0", "0", "20"}),
      fields({"", "1", "00000000000000000042", "1.2.3.4", "h", Hostname, "10", "0", "0", "0"}),
  };
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_GE(lines[i].size(), 19u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 19), std::regex(time))) << lines[i];
    EXPECT_EQ(lines[i].substr(19), rest[i]);
    EXPECT_EQ(lines[i].substr(0, 19), lines[0].substr(0, 19));  // one time for the whole call
  }
}

// Threads meet at a start line and add for the same new key at once: one entry holds every
// amount.
TEST(Tables, ConcurrentAddsForOneNewKey) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 50;
  DstFlows dsts;
  UserFlows users;
  UserDstFlows userDsts([](std::function<void()>) {});
  for (int k = 0; k < kKeys; ++k) {
    std::atomic<int> ready{0};  // a spinning start line: std::latch hangs on mingw's libstdc++ 12
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        const std::uint64_t size = 1u << t;
        dsts.AddTcpRx("host" + std::to_string(k), "ip" + std::to_string(t), size);
        users.AddUdpTx(static_cast<std::uint64_t>(k), size);
        userDsts.AddTcpTx(static_cast<std::uint64_t>(k), t, "h", "ip", size);
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string d = dsts.Statistic().bundle->Data;
  const std::string u = users.Statistic().bundle->Data;
  const auto ud = userDsts.Statistic().result;
  std::size_t dEntries = 0;
  for (auto p = d.find("\"tcp_rx\":15,"); p != std::string::npos;
       p = d.find("\"tcp_rx\":15,", p + 1)) {
    ++dEntries;
  }
  std::size_t uEntries = 0;
  for (auto p = u.find("\"udp_tx\":15}"); p != std::string::npos;
       p = u.find("\"udp_tx\":15}", p + 1)) {
    ++uEntries;
  }
  EXPECT_EQ(dEntries, std::size_t{kKeys}) << d;
  EXPECT_EQ(uEntries, std::size_t{kKeys}) << u;
  ASSERT_EQ(ud.size(), std::size_t{kKeys});
  for (const auto& e : ud) EXPECT_EQ(e.Flow, (Flow{0, 15, 0, 0}));
}

// Adders race snapshots that remove idle entries: no amount is lost between the lookup of an
// entry and the add to it.
TEST(Tables, SnapshotsRacingAddsLoseNothing) {
  constexpr int kAdders = 3;
  constexpr int kAdds = 20000;
  UserDstFlows table([](std::function<void()>) {});
  std::atomic<int> running{kAdders};
  std::uint64_t seen = 0;
  std::thread snapshots([&] {
    while (running.load() > 0) {
      for (const auto& e : table.Statistic().result) seen += e.Flow->UdpTx;
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) table.AddUdpTx(1, 0, "h", "ip", 1);
      --running;
    });
  }
  for (auto& th : adders) th.join();
  snapshots.join();
  for (const auto& e : table.Statistic().result) seen += e.Flow->UdpTx;
  EXPECT_EQ(seen, std::uint64_t{kAdders} * kAdds);
}

TEST(Tables, ProcessWideValues) {
  EXPECT_EQ(ProcessFlowStat->Interval(), 60);
  EXPECT_EQ(DstFlowsMgr->Statistic().bundle->Data, "null");
  EXPECT_EQ(UserFlowsMgr->Statistic().bundle->Data, "null");
  EXPECT_TRUE(UserDstFlowsMgr->Statistic().result.empty());
}

}  // namespace
}  // namespace lp::statistics
