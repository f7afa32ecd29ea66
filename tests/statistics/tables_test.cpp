#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "statistics/statistics.h"
#include "support/log_capture.h"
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
  test::LogCapture log(log::Level::debug);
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

// Nothing in the product takes snapshots, so the tables are bounded: at the bound a new key is
// refused with one warning, existing keys go on counting, and a snapshot that frees room lets
// new keys in again (and re-arms the warning).
TEST(Tables, BoundsRefuseNewKeysWithOneWarning) {
  test::LogCapture log(log::Level::warn);
  auto warnings = [&] { return log.Messages().size(); };

  DstFlows dsts(2);
  dsts.AddTcpRx("a", "1", 1);
  dsts.AddTcpRx("b", "2", 1);
  dsts.AddTcpRx("c", "3", 1);  // refused
  dsts.AddTcpRx("d", "4", 1);  // refused, silently
  dsts.AddTcpRx("a", "1", 1);  // an existing key still counts
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "statistics: DstFlows is full at 2 hosts: traffic of new hosts is not counted"});
  EXPECT_EQ(dsts.Statistic().bundle->Data,
            R"([{"dst_ip":"1","host":"a","flow":{"tcp_rx":2,"tcp_tx":0,"udp_rx":0,"udp_tx":0}},)"
            R"({"dst_ip":"2","host":"b","flow":{"tcp_rx":1,"tcp_tx":0,"udp_rx":0,"udp_tx":0}}])");
  dsts.AddTcpRx("c", "3", 1);  // still full: refused, and said again after the snapshot
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(dsts.Statistic().bundle->Data, "null");  // a and b were idle: room again
  dsts.AddTcpRx("c", "3", 5);
  EXPECT_NE(dsts.Statistic().bundle->Data.find(R"("host":"c")"), std::string::npos);

  UserFlows users(1);
  users.AddUdpRx(1, 10);
  users.AddUdpRx(2, 10);  // refused
  users.AddUdpRx(1, 10);
  EXPECT_EQ(log.Messages().back(),
            "statistics: UserFlows is full at 1 users: traffic of new users is not counted");
  EXPECT_EQ(warnings(), 3u);
  EXPECT_EQ(users.Statistic().bundle->Data,
            R"([{"uid":1,"flow":{"tcp_rx":0,"tcp_tx":0,"udp_rx":20,"udp_tx":0}}])");

  // Two destinations per user, three entries in all.
  UserDstFlows userDsts([](std::function<void()>) {}, 2, 3);
  userDsts.AddUdpTx(1, 0, "h", "x", 1);
  userDsts.AddUdpTx(1, 0, "h", "y", 1);
  userDsts.AddUdpTx(1, 0, "h", "z", 1);  // the user's bound
  userDsts.AddUdpTx(1, 0, "h", "w", 1);  // the same, silently
  EXPECT_EQ(log.Messages().back(),
            "statistics: user 1 has 2 destinations: traffic to new ones is not counted");
  userDsts.AddUdpTx(2, 0, "h", "x", 1);
  userDsts.AddUdpTx(2, 0, "h", "y", 1);  // the table's bound
  userDsts.AddUdpTx(3, 0, "h", "x", 1);  // the same: not even an empty map for user 3
  userDsts.AddUdpTx(1, 0, "h", "x", 1);  // existing keys count
  EXPECT_EQ(log.Messages().back(),
            "statistics: UserDstFlows is full at 3 entries: traffic to new destinations is not "
            "counted");
  EXPECT_EQ(warnings(), 5u);
  EXPECT_EQ(userDsts.Users(), 2u);
  EXPECT_EQ(userDsts.Entries(), 3u);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& e : userDsts.Statistic().result)
    got.emplace_back(std::to_string(e.Uid) + e.DstIP, e.Flow->UdpTx);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"1x", 2}, {"1y", 1}, {"2x", 1}}));
}

// A user's map goes with the user's last entry, so users who come and go leave nothing behind.
TEST(UserDstFlows, UsersWithoutEntriesLeaveNoMapBehind) {
  UserDstFlows table([](std::function<void()>) {});
  for (std::uint64_t uid = 0; uid < 100; ++uid) table.AddTcpRx(uid, 0, "h", "ip", 1);
  table.AddTcpRx(7, 0, "h", "ip2", 1);
  EXPECT_EQ(table.Users(), 100u);
  EXPECT_EQ(table.Entries(), 101u);
  EXPECT_EQ(table.Statistic().result.size(), 101u);
  table.AddTcpRx(7, 0, "h", "ip2", 1);  // user 7 keeps one entry
  EXPECT_EQ(table.Statistic().result.size(), 1u);
  EXPECT_EQ(table.Users(), 1u);
  EXPECT_EQ(table.Entries(), 1u);
  EXPECT_TRUE(table.Statistic().result.empty());
  EXPECT_EQ(table.Users(), 0u);
  EXPECT_EQ(table.Entries(), 0u);
  table.AddTcpRx(7, 0, "h", "ip", 3);  // a returning user gets a fresh map
  const auto r = table.Statistic().result;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Flow, (Flow{3, 0, 0, 0}));
}

TEST(Tables, ProcessWideValues) {
  EXPECT_EQ(ProcessFlowStat->Interval(), 60);
  EXPECT_EQ(DstFlowsMgr->Statistic().bundle->Data, "null");
  EXPECT_EQ(UserFlowsMgr->Statistic().bundle->Data, "null");
  EXPECT_TRUE(UserDstFlowsMgr->Statistic().result.empty());
}

}  // namespace
}  // namespace lp::statistics
