// The process-wide configuration record, its YAML form, and the pattern tables that the
// ad-block rule conversion fills.
//
// The proxy never loads a document: Get() returns the record with all members zero for the life
// of the process. Decode() is the YAML form for a loader; Replace() is the one way to change the
// record.
//
// Threads: the record is published as an immutable snapshot, swapped whole by Replace(). Get()
// may run anywhere; what it returns stays valid and unchanged for as long as the caller holds it,
// whatever Replace() does meanwhile. Decoding (the hooks fill the pattern tables, which have no
// lock) must not run in two threads at once, nor while anything reads the tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/stream_conn.h"

namespace YAML {
class Node;
}
namespace re2 {
class RE2;
}

namespace lp::config {

// Errors of our own in decoding; faults of the file system and of sealed texts keep their codes.
enum class Errc {
  bad_yaml = 1,  // "yaml: cannot decode": the document does not fit the record
};
const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

// Why a decode failed: the code to test, and the text to show (with the file, key or line).
// Empty (false) on success.
struct DecodeError {
  std::error_code code;
  std::string text;
  explicit operator bool() const noexcept { return static_cast<bool>(code); }
};

}  // namespace lp::config

namespace std {
template <>
struct is_error_code_enum<lp::config::Errc> : true_type {};
}  // namespace std

namespace lp::config {

struct KDst {
  bool Enable = false;      // enable
  std::string SdkCryptKey;  // sdk_cryptKey
};

// A site list. In a document its value is the path of a sealed site-list file; the hook reads and
// opens the file and takes websites.sites / websites.domains from it.
struct WebSites {
  std::vector<std::string> Sites;    // sites
  std::vector<std::string> Domains;  // domains

  // On failure the value is left as it was.
  DecodeError UnmarshalYAML(const YAML::Node& value);
};

struct BwList {
  bool Enable = false;          // enable
  bool Verbose = false;         // verbose
  std::string Dns;              // dns
  std::string DnsProtocol;      // dns_protocol
  std::int32_t DnsTimeout = 0;  // dns_timeout
  bool BanEnable = false;       // ban_enable
  WebSites Bans;                // bans
  bool AllowEnable = false;     // allow_enable
  WebSites Allows;              // allows
  std::string Logfile;          // logfile
  std::string BanUrl;           // ban_url
  std::int32_t Interval = 0;    // interval
  std::string AllowUrl;         // allow_url
};

struct Freeze {
  bool Enable = false;                  // enable
  bool Verbose = false;                 // verbose
  std::string QueryUrl;                 // query_url
  std::int32_t CheckExpiredPeriod = 0;  // check_expired_period
};

struct PassThrough {
  bool Verbose = false;  // verbose
  bool Check = false;    // check
  std::string File;      // file: an ad-block rule file
};

struct Mitm {
  bool Enable = false;                // enable
  std::string Http;                   // http
  std::string Https;                  // https
  std::string Tcp;                    // tcp
  std::string Ssl;                    // ssl
  std::vector<std::string> TcpPorts;  // tcp_ports
  std::vector<std::string> SslPorts;  // ssl_ports
  config::PassThrough PassThrough;    // passthrough
  // Not decoded: built by the hook from the port lists (the port texts themselves).
  std::unordered_set<std::string> TcpPortsSet;
  std::unordered_set<std::string> SslPortsSet;

  // Decodes the plain members afresh, loads passthrough.file when enable and passthrough.check
  // are both set, then builds the port sets. On failure the value is left as it was.
  DecodeError UnmarshalYAML(const YAML::Node& value);
};

struct Flow {
  bool Enable = false;      // enable
  bool Verbose = false;     // verbose
  std::string Logfile;      // logfile
  std::string UserLogfile;  // user_logfile
  std::string Hostname;     // hostname
  std::string ReportUrl;    // report_url
};

struct DialResult {
  std::unique_ptr<net::StreamConn> conn;
  std::error_code ec;
};
// Connects to a network address ("tcp", "host:port").
using Dialer = std::function<net::awaitable<DialResult>(std::string network, std::string address)>;

struct Proxy {
  bool Enable = false;    // enable
  std::string Server;     // server
  config::Dialer Dialer;  // not decoded
};

struct Regulatory {
  bool Enable = false;            // enable
  bool Verbose = false;           // verbose
  std::int32_t RotatePeriod = 0;  // rotate_period
  std::string Dir;                // dir
  std::string Vendor;             // vendor
  std::string Business;           // business
};

struct Mark {
  bool Enable = false;     // enable
  std::int32_t Value = 0;  // value
};

struct Rpc {
  bool Enable = false;  // enable
  std::string Listen;   // listen
};

struct Config {
  bool IsDev = false;                 // is_dev
  bool IPv4Only = false;              // ipv4_only
  KDst KD;                            // kd
  std::int32_t LingeringTimeout = 0;  // lingering_timeout
  config::BwList BwList;              // bwlist
  config::Freeze Freeze;              // freeze
  config::Mitm Mitm;                  // mitm
  config::Flow Flow;                  // flow
  config::Proxy Proxy;                // proxy
  config::Regulatory Regulatory;      // regulatory
  config::Mark Mark;                  // mark
  config::Rpc Rpc;                    // rpc
};

// The process-wide record as it is now. Calls between two replacements return the same snapshot;
// a reader keeps the one it got (and reads it without a lock) until it lets go of it.
std::shared_ptr<const Config> Get();

// Publishes c as the process-wide record (a loader's path). Readers that hold the previous
// snapshot go on reading it; the next Get() returns the new one.
void Replace(Config c);

// Decodes a YAML document into c by the keys above: bwlist.bans, bwlist.allows and mitm through
// their hooks, members marked "not decoded" never, missing or null keys leave members as they
// are, unknown keys are ignored. On failure c is left as it was (the hooks may already have
// added to the pattern tables).
DecodeError Decode(const YAML::Node& root, Config& c);

// The key under which site-list files are sealed (a build setting).
std::string_view SiteListKey() noexcept;

// Pattern tables of the ad-block rule conversion: how often each expression text was produced
// from blocking and from exception rules, and the compiled expressions. They only grow.
extern std::unordered_map<std::string, int> mBlackPatterns;
extern std::unordered_map<std::string, int> mWritePatterns;
extern std::vector<std::shared_ptr<const re2::RE2>> reBlacks;
extern std::vector<std::shared_ptr<const re2::RE2>> reWrites;

// Rows longer than this (in bytes, without a trailing CR) are refused: a host name has at most
// 253, and a pathological row (a long run of "*" or "^") costs the engine time with every byte.
inline constexpr std::size_t kMaxAbpRowLen = 4096;

// Why a rule row yields no expression. Its text is Msg.
struct AbpRuleError {
  static constexpr std::int32_t kIgnored = 1;      // comment, header, expression rule, empty
  static constexpr std::int32_t kHandled = 2;      // expression already listed (verbose only)
  static constexpr std::int32_t kUnknownRule = 3;  // no anchor and no dot
  static constexpr std::int32_t kTooLong = 4;      // longer than kMaxAbpRowLen
  std::int32_t Type = 0;
  std::string Msg;
  const std::string& Error() const noexcept { return Msg; }
};
AbpRuleError NewAbpRuleError(std::int32_t type, std::string msg);

struct AbpRule {
  std::shared_ptr<const re2::RE2> re;  // set only when neither error is
  bool block = false;                  // a blocking rule (not an "@@" exception)
  std::optional<AbpRuleError> e;
  std::string compileError;  // the pattern did not compile: the engine's text
};

// Converts one ad-block rule row into an expression that is anchored at the end and meant to be
// matched against a whole host name (RE2::FullMatch): "||ads.example.com^" matches
// ads.example.com and x.ads.example.com, not badads.example.com. The expression is counted in
// the pattern maps. Logs the conversion at debug level when the process-wide
// Mitm.PassThrough.Verbose is set.
AbpRule parseAbpRule(std::string_view row);

// Reads the rule file and lists the expression of every row that converts (reBlacks or reWrites).
// Only an unreadable file fails; a row that does not convert is skipped, with a warning unless
// it is a comment, header or empty row.
DecodeError loadPassThrough(const std::string& file);

}  // namespace lp::config
