/*
 * Checks the two texts a Row turns into, and the path of a row through the process-wide logger
 * into a file. Marshal gives the pipe-separated record with addresses as numbers, String the
 * readable line for the console, and IPString the address text within it. The expected texts are
 * full literals, so a change of format fails here. The last test installs a default logger, prints
 * from several threads, removes the logger and reads the file back; it needs that order because
 * PrintLog takes no logger argument.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "regulatory/freeze.h"
#include "regulatory/log.h"
#include "regulatory/row.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lp::regulatory {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

const IP kMapped0 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
const IP kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2001:db8::1

// Gives the 16-byte form of an IPv4 address, so a case can check that it is treated like the
// 4-byte form in exampleRow.
IP mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// uid 42, 192.0.2.10:5000, in 0.0.0.0:0, out 198.51.100.2:6000, dst 203.0.113.5:53.
Row exampleRow() {
  // Filled by position, so this depends on the order of Row's members: the uid, then an address
  // and a port each for source, in, out and destination.
  return {42,   {192, 0, 2, 10},  5000, {0, 0, 0, 0}, 0, {198, 51, 100, 2},
          6000, {203, 0, 113, 5}, 53};
}

// The milliseconds end in 123, so rounding to whole seconds would show in the record.
const system_clock::time_point kAccess(milliseconds(1773489600123));

TEST(Row, Marshal) {
  struct Case {
    std::string name;
    Row row;
    std::string want;
  };
  // Each case starts from a fresh example row and differs from it only in what its lambda changes.
  auto with = [](auto change) {
    Row r = exampleRow();
    change(r);
    return r;
  };
  // S, O and D: 192.0.2.10, 198.51.100.2 and 203.0.113.5 as numbers.
  const std::string tail = "|3405803781|53|1773489600123";
  const std::vector<Case> cases = {
      {"the example", exampleRow(),
       "ZU000000000000000042|3221225994|5000|0|0|3325256706|6000" + tail},
      {"IPv4-mapped addresses count as IPv4", with([](Row& r) {
         r.SrcIp = mapped(192, 0, 2, 10);
         r.InIp = mapped(10, 0, 0, 1);
         r.OutIp = mapped(198, 51, 100, 2);
         r.DstIp = mapped(203, 0, 113, 5);
       }),
       "ZU000000000000000042|3221225994|5000|167772161|0|3325256706|6000" + tail},
      {"IPv6 in and out take the defaults", with([](Row& r) {
         r.InIp = kV6;
         r.OutIp = kV6;
       }),
       "ZU000000000000000042|3221225994|5000|0|0|0|6000" + tail},
      {"empty in and out take the defaults", with([](Row& r) {
         r.InIp.clear();
         r.OutIp.clear();
       }),
       "ZU000000000000000042|3221225994|5000|0|0|0|6000" + tail},
      {"out 0.0.0.0 stays (and is 0 too)", with([](Row& r) { r.OutIp = kMapped0; }),
       "ZU000000000000000042|3221225994|5000|0|0|0|6000" + tail},
      {"a real in address is kept", with([](Row& r) {
         // The largest IPv4 value, 2^32 - 1; a signed 32-bit conversion would print -1.
         r.InIp = {255, 255, 255, 255};
       }),
       "ZU000000000000000042|3221225994|5000|4294967295|0|3325256706|6000" + tail},
      {"source and destination without an IPv4 form give 0", with([](Row& r) {
         // The destination changes too, so this case spells out its ending instead of using tail.
         r.SrcIp = kV6;
         r.DstIp.clear();
       }),
       "ZU000000000000000042|0|5000|0|0|3325256706|6000|0|53|1773489600123"},
      {"19-digit uid", with([](Row& r) { r.Uid = 1234567890123456789u; }),
       "ZU1234567890123456789|3221225994|5000|0|0|3325256706|6000" + tail},
      {"20-digit uid", with([](Row& r) { r.Uid = 18446744073709551615u; }),
       "ZU18446744073709551615|3221225994|5000|0|0|3325256706|6000" + tail},
      {"uid 0", with([](Row& r) { r.Uid = 0; }),
       "ZU000000000000000000|3221225994|5000|0|0|3325256706|6000" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(c.row.Marshal(kAccess), c.want) << c.name;
}

TEST(Row, String) {
  EXPECT_EQ(exampleRow().String(),
            "uid: <42>, src: <192.0.2.10:5000>, in: <0.0.0.0:0>, out: <198.51.100.2:6000> dst: "
            "<203.0.113.5:53>");
  // As stored: no default rule.
  Row r;
  // An IPv6 address gets no brackets here, so in "2001:db8::1:0" the last 0 is the port.
  r.InIp = kV6;
  r.DstIp = mapped(1, 2, 3, 4);
  EXPECT_EQ(r.String(),
            "uid: <0>, src: <none:0>, in: <2001:db8::1:0>, out: <none:0> dst: <1.2.3.4:0>");
}

TEST(Row, IPString) {
  // Builds the 16 bytes from eight groups, high byte first: 0x2001 becomes 20 01.
  auto v6 = [](std::initializer_list<unsigned> groups) {
    IP ip;
    for (unsigned g : groups) {
      ip.push_back(static_cast<std::uint8_t>(g >> 8));
      ip.push_back(static_cast<std::uint8_t>(g));
    }
    return ip;
  };
  struct Case {
    IP ip;
    std::string want;
  };
  // The longest run of zero groups becomes "::", the first one on a tie. A length other than 0, 4
  // or 16 bytes, such as {1, 2, 3}, gives "?" and the bytes in hex.
  const std::vector<Case> cases = {
      {{}, "none"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {kMapped0, "0.0.0.0"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // first of equal runs
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},             // longest run
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {v6({0xfe80, 0, 0, 0, 1, 0, 0, 0}), "fe80::1:0:0:0"},
      {v6({0x2001, 0xDB8, 0xABCD, 0x12, 0, 0, 0, 0x0A}), "2001:db8:abcd:12::a"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}), "::fffe:102:304"},  // not mapped
      {{1, 2, 3}, "?010203"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPString(c.ip), c.want);
}

TEST(RegulatoryLog, StartUpValues) {
  // Compared letter by letter, so the spelling of the column names is part of the format. The line
  // break at the end belongs to the title.
  EXPECT_EQ(defaultTitle,
            "USER_INTENRALID|SRC_IP|SRC_PORT|IN_IP|IN_PORT|OUT_IP|OUT_PORT|DEST_IP|DEST_PORT|"
            "ACCESSTIME\n");
  EXPECT_EQ(DefaultInIP, (IP{0, 0, 0, 0}));
  EXPECT_EQ(DefaultOutIp, (IP{0, 0, 0, 0}));
  EXPECT_TRUE(freezeUids.empty());
}

// PrintLog through a real rotating writer, with and without Verbose, and with no logger at all.
TEST(RegulatoryLog, PrintLog) {
  const fs::path dir = test::makeTempDir("zu");

  test::LogCapture console;
  PrintLog(exampleRow());  // no logger yet: nothing happens
  EXPECT_TRUE(console.Lines().empty());

  // The quiet pass has to come first: the capture lives across both passes, and after a verbose
  // one it would already hold three messages.
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    // Each pass writes to a directory of its own, so its three records are counted alone.
    const fs::path file = dir / (verbose ? "v" : "q") / "zu.log";
    auto opt = std::make_shared<ZuOpt>();
    opt->Verbose = verbose;
    // The callback returns the same name for every time it is given, so the records stay in one
    // file. It refers to the local `file`, which must outlive the logger's use.
    auto zu =
        std::make_shared<ZuLogger>(std::make_shared<g::RotateLogger>(
                                       3600, [&](std::int64_t) { return file.string(); }, false),
                                   opt);
    // Set before the first record, so that the title becomes the first line of the new file.
    zu->SetOnCreateFn([](g::FileWriter& w) { (void)w.Write(defaultTitle); });
    SetDefaultLogger(zu);
    // Records come from many associations at once; the writer keeps their lines whole.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([] { PrintLog(exampleRow()); });
    // Destroying a jthread joins it, so all three calls have returned before the logger is taken
    // away.
    threads.clear();
    SetDefaultLogger(nullptr);

    // Binary mode keeps line ends as written, so a stray carriage return would fail the
    // comparisons. zu still holds the logger here: the records must be in the file without its
    // destructor's help.
    std::ifstream in(file, std::ios::binary);
    std::string title;
    std::getline(in, title);
    EXPECT_EQ(title + "\n", defaultTitle);
    int records = 0;
    for (std::string line; std::getline(in, line); ++records) {
      const std::string head =
          "ZU000000000000000042|3221225994|5000|0|0|3325256706|6000|3405803781|53|";
      // Stops the test on a mismatch, so the substr below never starts past the end of the line.
      ASSERT_TRUE(line.starts_with(head)) << line;
      const std::string ms = line.substr(head.size());  // the access time, taken when writing
      EXPECT_TRUE(ms.size() >= 13 && ms.find_first_not_of("0123456789") == std::string::npos) << ms;
    }
    EXPECT_EQ(records, 3);
    const auto msgs = console.Messages();
    ASSERT_EQ(msgs.size(), verbose ? 3u : 0u);
    for (const auto& m : msgs) EXPECT_EQ(m, exampleRow().String());
  }
  PrintLog(exampleRow());  // the logger is gone again
  // Still the three messages of the verbose pass: the call above added none.
  EXPECT_EQ(console.Lines().size(), 3u);
  // With an error code, a failed clean-up neither throws nor fails the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace lp::regulatory
