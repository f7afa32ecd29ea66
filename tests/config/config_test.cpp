/*
 * Exercises the process-wide configuration record and the YAML decoding that fills a record. The
 * first group swaps snapshots through Replace and Get, including while other threads read. The
 * second decodes YAML text into a local Config, so those tests do not publish what they decode.
 * The last group writes encrypted site lists to scratch files and decodes members whose YAML value
 * is the path of such a file. Except for the first test, which needs the untouched startup state,
 * the tests run on a fixture that resets the shared record.
 */
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/cipher.h"
#include "fixtures.h"
#include "support/utf8.h"

namespace lp::config::test {
namespace {

// Declared first: runs before any other test of this executable touches the process-wide state.
TEST(ConfigRecord, StartsZeroAndGetGivesTheSameSnapshotUntilReplaced) {
  // A plain TEST is used because the ConfigTest fixture calls Replace in SetUp, which would swap
  // out the startup record before it could be looked at.
  const auto snap = Get();
  EXPECT_EQ(snap, Get());
  const Config& a = *snap;
  EXPECT_EQ(a.KD.SdkCryptKey, "");
  EXPECT_FALSE(a.Flow.Enable);
  EXPECT_FALSE(a.Regulatory.Enable);
  EXPECT_FALSE(a.IsDev);
  EXPECT_FALSE(a.Mitm.PassThrough.Verbose);
  EXPECT_EQ(a.LingeringTimeout, 0);
  EXPECT_TRUE(a.BwList.Bans.Sites.empty());
  EXPECT_FALSE(a.Proxy.Dialer);
  EXPECT_TRUE(mBlackPatterns.empty() && mWritePatterns.empty());
  EXPECT_TRUE(reBlacks.empty() && reWrites.empty());
}

TEST_F(ConfigTest, AHeldSnapshotOutlivesItsReplacement) {
  Config first;
  first.KD.SdkCryptKey = std::string(64, 'a');  // long enough to live on the heap
  // Passed as an lvalue, not moved, because its key is compared again after the second Replace.
  Replace(first);
  const auto held = Get();
  Config second;
  second.KD.SdkCryptKey = std::string(64, 'b');
  Replace(second);
  EXPECT_EQ(held->KD.SdkCryptKey, first.KD.SdkCryptKey);
  EXPECT_EQ(Get()->KD.SdkCryptKey, second.KD.SdkCryptKey);
  // Compares the snapshot handles, not their contents: Replace must publish another record, not
  // write into the one a reader holds.
  EXPECT_NE(Get(), held);
}

// Readers copy a member while a loader replaces the record over and over: each copy is one whole
// record's value. A reference that outlived its lock read freed memory here (the sanitizer legs
// show it; a plain build may only see a torn text).
TEST_F(ConfigTest, ReadersNeverSeeARecordFreedUnderThem) {
  // The two keys differ in length as well as in letter, so a copy that mixes one record's size
  // with the other's bytes matches neither.
  const std::string keys[2] = {std::string(100, 'x'), std::string(200, 'y')};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The temporary snapshot from Get() lives until the end of this statement, so it still
        // holds the record while the string is copied.
        const std::string k = Get()->KD.SdkCryptKey;
        // An empty key is legitimate: SetUp installs a default record, and a reader may run before
        // the first Replace. Mismatches are counted atomically and judged after the threads are
        // joined.
        if (!k.empty() && k != keys[0] && k != keys[1]) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    Config c;
    c.KD.SdkCryptKey = keys[i % 2];
    Replace(std::move(c));
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

using YamlTest = ConfigTest;

TEST_F(YamlTest, EveryPlainMemberDecodesFromItsKey) {
  // Besides plain values, the text holds a `yes` for a boolean, a negative number, a port list
  // mixing a bare 22 with a quoted '25', a value for `dialer`, and a key that no member has; none
  // of these may fail the decode.
  const auto doc = YAML::Load(R"(
is_dev: true
ipv4_only: yes
kd: {enable: true, sdk_cryptKey: k3y}
lingering_timeout: -7
bwlist:
  enable: true
  verbose: true
  dns: 8.8.8.8:53
  dns_protocol: udp
  dns_timeout: 5
  ban_enable: true
  allow_enable: true
  logfile: bw.log
  ban_url: http://ban
  interval: 60
  allow_url: http://allow
freeze: {enable: true, verbose: true, query_url: http://q, check_expired_period: 30}
mitm:
  enable: true
  http: :8080
  https: :8443
  tcp: :9000
  ssl: :9443
  tcp_ports: [22, '25']
  ssl_ports: [443]
  passthrough: {verbose: true, check: false, file: rules.txt}
flow: {enable: true, verbose: true, logfile: f.log, user_logfile: u.log, hostname: h1, report_url: http://r}
proxy: {enable: true, server: 10.0.0.1:1080, dialer: ignored}
regulatory: {enable: true, verbose: true, rotate_period: 3600, dir: /var/reg, vendor: v, business: b}
mark: {enable: true, value: 255}
rpc: {enable: true, listen: 127.0.0.1:7000}
unknown_key: 1
)");
  Config c;
  // A DecodeError tests true when decoding failed, so ASSERT_FALSE means success.
  const DecodeError err = Decode(doc, c);
  ASSERT_FALSE(err) << err.text;
  EXPECT_TRUE(c.IsDev);
  EXPECT_TRUE(c.IPv4Only);
  EXPECT_TRUE(c.KD.Enable);
  EXPECT_EQ(c.KD.SdkCryptKey, "k3y");
  EXPECT_EQ(c.LingeringTimeout, -7);

  const BwList& b = c.BwList;
  EXPECT_TRUE(b.Enable && b.Verbose && b.BanEnable && b.AllowEnable);
  EXPECT_EQ(b.Dns, "8.8.8.8:53");
  EXPECT_EQ(b.DnsProtocol, "udp");
  EXPECT_EQ(b.DnsTimeout, 5);
  EXPECT_EQ(b.Logfile, "bw.log");
  EXPECT_EQ(b.BanUrl, "http://ban");
  EXPECT_EQ(b.Interval, 60);
  EXPECT_EQ(b.AllowUrl, "http://allow");

  EXPECT_TRUE(c.Freeze.Enable && c.Freeze.Verbose);
  EXPECT_EQ(c.Freeze.QueryUrl, "http://q");
  EXPECT_EQ(c.Freeze.CheckExpiredPeriod, 30);

  const Mitm& m = c.Mitm;
  EXPECT_TRUE(m.Enable);
  EXPECT_EQ(m.Http, ":8080");
  EXPECT_EQ(m.Https, ":8443");
  EXPECT_EQ(m.Tcp, ":9000");
  EXPECT_EQ(m.Ssl, ":9443");
  // Both spellings of a port end up as text, in document order; the sets below hold the same
  // entries for lookup.
  EXPECT_EQ(m.TcpPorts, (std::vector<std::string>{"22", "25"}));
  EXPECT_EQ(m.SslPorts, (std::vector<std::string>{"443"}));
  EXPECT_EQ(m.TcpPortsSet, (std::unordered_set<std::string>{"22", "25"}));  // built by the hook
  EXPECT_EQ(m.SslPortsSet, (std::unordered_set<std::string>{"443"}));
  EXPECT_TRUE(m.PassThrough.Verbose);
  EXPECT_FALSE(m.PassThrough.Check);
  EXPECT_EQ(m.PassThrough.File, "rules.txt");

  EXPECT_TRUE(c.Flow.Enable && c.Flow.Verbose);
  EXPECT_EQ(c.Flow.Logfile, "f.log");
  EXPECT_EQ(c.Flow.UserLogfile, "u.log");
  EXPECT_EQ(c.Flow.Hostname, "h1");
  EXPECT_EQ(c.Flow.ReportUrl, "http://r");

  EXPECT_TRUE(c.Proxy.Enable);
  EXPECT_EQ(c.Proxy.Server, "10.0.0.1:1080");
  // A `dialer` given in the YAML has no effect: the member stays unset.
  EXPECT_FALSE(c.Proxy.Dialer);

  EXPECT_TRUE(c.Regulatory.Enable && c.Regulatory.Verbose);
  EXPECT_EQ(c.Regulatory.RotatePeriod, 3600);
  EXPECT_EQ(c.Regulatory.Dir, "/var/reg");
  EXPECT_EQ(c.Regulatory.Vendor, "v");
  EXPECT_EQ(c.Regulatory.Business, "b");

  EXPECT_TRUE(c.Mark.Enable);
  EXPECT_EQ(c.Mark.Value, 255);
  EXPECT_TRUE(c.Rpc.Enable);
  EXPECT_EQ(c.Rpc.Listen, "127.0.0.1:7000");

  EXPECT_TRUE(Get()->KD.SdkCryptKey.empty());  // decoding touches only the record it is given
}

TEST_F(YamlTest, MissingKeysKeepValuesAndAFailedDecodeChangesNothing) {
  Config c;
  c.KD.SdkCryptKey = "kept";
  c.Rpc.Listen = "kept";
  // Two ways of giving no value: `rpc` is a map without `listen`, and `kd` is present but null.
  // Both leave the earlier text in place.
  ASSERT_FALSE(Decode(YAML::Load("rpc: {enable: true}\nkd: ~"), c));
  EXPECT_TRUE(c.Rpc.Enable);
  EXPECT_EQ(c.Rpc.Listen, "kept");
  EXPECT_EQ(c.KD.SdkCryptKey, "kept");

  // The bad member comes after good ones, so a decode that kept partial results would show.
  for (const char* bad :
       {"is_dev: true\nkd: 5", "is_dev: true\nipv4_only: maybe", "is_dev: true\nmark: {value: 1.5}",
        "is_dev: true\nlingering_timeout: 2147483648", "is_dev: true\nrpc: {listen: [a]}",
        "is_dev: true\nmitm: {ssl_ports: 443}", "is_dev: true\nmitm: {tcp_ports: [[1]]}",
        "is_dev: true\nbwlist: {bans: {a: b}}", "- a", "just text"}) {
    SCOPED_TRACE(bad);
    // Each case starts from a copy of c, whose IsDev is false. Most inputs set is_dev to true
    // before the faulty member, so a true here afterwards means a partial result leaked.
    // 2147483648 is one more than a 32-bit signed integer can hold.
    Config d = c;
    const DecodeError err = Decode(YAML::Load(bad), d);
    EXPECT_EQ(err.code, Errc::bad_yaml) << err.text;
    EXPECT_TRUE(err.text.starts_with("yaml: ")) << err.text;
    EXPECT_FALSE(d.IsDev);
    EXPECT_TRUE(d.Mitm.SslPortsSet.empty());
  }
  EXPECT_EQ(std::error_code(Errc::bad_yaml).message(), "yaml: cannot decode");
}

class SiteListTest : public ConfigTest {
 protected:
  // A site-list file as a deployment ships it: the sealed text and a final line feed.
  std::string sealedFile(std::string_view name, std::string_view yaml) {
    const std::string_view key = SiteListKey();
    const auto sealed = core::ExEncrypt(std::as_bytes(std::span(key.data(), key.size())), yaml);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_FALSE(sealed.ec) << sealed.ec.message();
    return files_.write(name, sealed.text + "\n");
  }
};

TEST_F(SiteListTest, BansAndAllowsOpenTheirSealedFiles) {
  const auto bans = sealedFile("bans", "websites:\n  sites: [a, b]\n");
  const auto allows =
      sealedFile("allows", "websites:\n  sites: [s]\n  domains: [d1, d2]\n  other: 1\nmore: 2\n");
  Config c;
  // The paths are spliced in unquoted inside a flow map, so a scratch path containing a comma,
  // bracket or brace would change the meaning of the YAML.
  const DecodeError err = Decode(
      YAML::Load("bwlist: {ban_enable: true, bans: " + bans + ", allows: " + allows + "}"), c);
  ASSERT_FALSE(err) << err.text;
  EXPECT_TRUE(c.BwList.BanEnable);
  EXPECT_EQ(c.BwList.Bans.Sites, (std::vector<std::string>{"a", "b"}));
  // The list has no `domains` key, which gives an empty vector and not an error. The allow list's
  // extra keys `other` and `more` are skipped in the same way.
  EXPECT_TRUE(c.BwList.Bans.Domains.empty());
  EXPECT_EQ(c.BwList.Allows.Sites, (std::vector<std::string>{"s"}));
  EXPECT_EQ(c.BwList.Allows.Domains, (std::vector<std::string>{"d1", "d2"}));
}

// File names are UTF-8 text on every system (Windows takes them only through its wide calls): a
// list under a Chinese name opens, and a missing one is named in a UTF-8 error text.
TEST_F(SiteListTest, ChineseFileNamesOpen) {
  WebSites w;
  // The loaded document is just the path, a bare scalar, which is the form that `bans` and
  // `allows` take inside bwlist.
  DecodeError err = w.UnmarshalYAML(YAML::Load(sealedFile("禁止名单", "websites: {sites: [甲]}")));
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(w.Sites, (std::vector<std::string>{"甲"}));

  // Extends a path that is never created with Chinese characters, so the error text has to carry
  // them through intact.
  const std::string missing = files_.missing() + "名单";
  err = w.UnmarshalYAML(YAML::Load(missing));
  EXPECT_EQ(err.code, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_NE(err.text.find(missing), std::string::npos) << err.text;
  EXPECT_TRUE(lp::test::isUtf8(err.text)) << err.text;
}

TEST_F(SiteListTest, AFaultyListLeavesTheValueAsItWas) {
  struct Case {
    std::string name;
    std::string value;  // the YAML value of the member
    std::error_code code;
  };
  // The cases fail at successive stages: opening, base64, decryption, then YAML. In "websites: {"
  // the colon at offset 8 is the first character outside the base64 alphabet, hence
  // base64Error(8). "AAAA" is valid base64 but yields only three bytes. The sealed cases decrypt
  // properly and fail on their contents, and the last value is a sequence where a path is
  // expected.
  const std::vector<Case> cases = {
      {"missing file", files_.missing(),
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"not sealed", files_.write("plain", "websites: {sites: [x]}\n"), g::base64Error(8)},
      {"too short", files_.write("short", "AAAA\n"), g::CryptErrc::too_short},
      {"not a site list", sealedFile("scalar", "hello"), Errc::bad_yaml},
      {"bad list", sealedFile("badlist", "websites: {sites: x}"), Errc::bad_yaml},
      {"bad yaml", sealedFile("badyaml", "websites: [\n"), Errc::bad_yaml},
      {"value not a path", "[a, b]", Errc::bad_yaml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSites w;
    // A value set beforehand shows whether a failed load cleared or partly overwrote the list.
    w.Sites = {"kept"};
    const DecodeError err = w.UnmarshalYAML(YAML::Load(c.value));
    EXPECT_EQ(err.code, c.code) << err.text;
    EXPECT_FALSE(err.text.empty());
    EXPECT_EQ(w.Sites, (std::vector<std::string>{"kept"}));
  }
}

}  // namespace
}  // namespace lp::config::test
