/*
 * Turns a YAML document into a configuration record and holds the process-wide snapshot that
 * readers share. Decode() works on a copy of the caller's record: a Reader walks it section by
 * section, and the copy is handed back only if no fault was met. Site lists and the mitm section
 * go through their UnmarshalYAML hooks, which also read files; the mitm hook can add rules to the
 * pattern tables. Publishing is a separate step, so Get() shows a decoded record only after it has
 * been passed to Replace().
 */
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "config/read_file.h"
#include "g/crypt.h"
#include "net/error_category.h"
#include "net/error_text.h"
#include "net/platform.h"
#include "net/shared_mutex.h"

#ifndef LP_SITELIST_KEY
#error "LP_SITELIST_KEY must be defined by the build (LOCALPROXY_SITELIST_KEY)"
#endif

namespace lp::config {

// Guards the pointer to the current snapshot, never the record behind it.
static net::SharedMutex cachedConfigMux;
// parseAbpRule counts an expression before compiling it, so one that RE2 refuses has a count here
// but no entry in reBlacks.
std::unordered_map<std::string, int> mBlackPatterns;
std::unordered_map<std::string, int> mWritePatterns;
std::vector<std::shared_ptr<const re2::RE2>> reBlacks;
std::vector<std::shared_ptr<const re2::RE2>> reWrites;

namespace {

constexpr const char* kMessages[] = {
    "yaml: cannot decode",  // bad_yaml
};

// Made on first use, so a reader in another file's start-up code never sees it unbuilt.
std::shared_ptr<const Config>& cachedConfig() {
  // The language builds a local static once even if two threads arrive together, which matters
  // because Get() calls this under a lock that readers share.
  static std::shared_ptr<const Config> c = std::make_shared<const Config>();
  return c;
}

DecodeError yamlError(std::string text) { return {Errc::bad_yaml, "yaml: " + std::move(text)}; }

// Gives the wording for fail(). Reader::get needs a branch here for each member type it is used
// with, so a new type means a new branch.
template <class T>
constexpr const char* kindName() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, std::int32_t>) return "a 32-bit integer";
  if constexpr (std::is_same_v<T, std::string>) return "a text";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "a list of texts";
}

// Walks a document into a record. The first fault is kept and every later step does nothing,
// so the caller checks once at the end. Missing and null keys leave their members as they are.
class Reader {
 public:
  DecodeError err;

  template <class T>
  void get(const YAML::Node& m, std::string_view path, const char* key, T& out) {
    if (err) return;
    // The const form of operator[] gives an undefined node for a missing key and does not insert
    // one.
    const YAML::Node n = m[key];
    if (!n || n.IsNull()) return;
    // Decoding goes into a local, so a list that breaks off at its third element leaves the member
    // untouched instead of holding two entries.
    T v{};
    bool ok = false;
    try {
      ok = YAML::convert<T>::decode(n, v);
    } catch (const YAML::Exception&) {  // a list element that is not a text
    }
    if (!ok) {
      fail(n, path, key, kindName<T>());
      return;
    }
    // A list in the document replaces the member's earlier list; the two are not joined.
    out = std::move(v);
  }

  // The mapping under key, if there is one; a value of another kind is a fault.
  bool enter(const YAML::Node& m, std::string_view path, const char* key, YAML::Node& out) {
    // False covers a missing key, a null and a fault alike. The caller just skips the section, and
    // err tells a fault from the rest.
    if (err) return false;
    const YAML::Node n = m[key];
    if (!n || n.IsNull()) return false;
    if (!n.IsMap()) {
      fail(n, path, key, "a mapping");
      return false;
    }
    out = n;
    return true;
  }

  template <class T>
  void hook(const YAML::Node& m, const char* key, T& out) {
    if (err) return;
    const YAML::Node n = m[key];
    if (!n || n.IsNull()) return;
    // The hook words its own error, so no path is passed. Success gives an empty error, which lets
    // the walk go on.
    err = out.UnmarshalYAML(n);
  }

  void fail(const YAML::Node& n, std::string_view path, const char* key, const char* kind) {
    err = yamlError(
        fmt::format("line {}: cannot decode {}{} as {}", n.Mark().line + 1, path, key, kind));
  }
};

void readMitm(Reader& r, const YAML::Node& n, Mitm& m) {
  constexpr std::string_view p = "mitm.";
  r.get(n, p, "enable", m.Enable);
  r.get(n, p, "http", m.Http);
  r.get(n, p, "https", m.Https);
  r.get(n, p, "tcp", m.Tcp);
  r.get(n, p, "ssl", m.Ssl);
  // Ports are kept as text: an unquoted 443 is a scalar too and decodes as "443".
  r.get(n, p, "tcp_ports", m.TcpPorts);
  r.get(n, p, "ssl_ports", m.SslPorts);
  YAML::Node pt;
  if (r.enter(n, p, "passthrough", pt)) {
    constexpr std::string_view q = "mitm.passthrough.";
    r.get(pt, q, "verbose", m.PassThrough.Verbose);
    r.get(pt, q, "check", m.PassThrough.Check);
    r.get(pt, q, "file", m.PassThrough.File);
  }
}

void readConfig(Reader& r, const YAML::Node& root, Config& c) {
  r.get(root, "", "is_dev", c.IsDev);
  r.get(root, "", "ipv4_only", c.IPv4Only);
  r.get(root, "", "lingering_timeout", c.LingeringTimeout);
  YAML::Node n;
  if (r.enter(root, "", "kd", n)) {
    r.get(n, "kd.", "enable", c.KD.Enable);
    r.get(n, "kd.", "sdk_cryptKey", c.KD.SdkCryptKey);
  }
  if (r.enter(root, "", "bwlist", n)) {
    constexpr std::string_view p = "bwlist.";
    auto& b = c.BwList;
    r.get(n, p, "enable", b.Enable);
    r.get(n, p, "verbose", b.Verbose);
    r.get(n, p, "dns", b.Dns);
    r.get(n, p, "dns_protocol", b.DnsProtocol);
    r.get(n, p, "dns_timeout", b.DnsTimeout);
    r.get(n, p, "ban_enable", b.BanEnable);
    // The hook runs whatever ban_enable says, so a list file that cannot be read or decrypted
    // fails the whole decode even when bans are off.
    r.hook(n, "bans", b.Bans);
    r.get(n, p, "allow_enable", b.AllowEnable);
    r.hook(n, "allows", b.Allows);
    r.get(n, p, "logfile", b.Logfile);
    r.get(n, p, "ban_url", b.BanUrl);
    r.get(n, p, "interval", b.Interval);
    r.get(n, p, "allow_url", b.AllowUrl);
  }
  if (r.enter(root, "", "freeze", n)) {
    constexpr std::string_view p = "freeze.";
    r.get(n, p, "enable", c.Freeze.Enable);
    r.get(n, p, "verbose", c.Freeze.Verbose);
    r.get(n, p, "query_url", c.Freeze.QueryUrl);
    r.get(n, p, "check_expired_period", c.Freeze.CheckExpiredPeriod);
  }
  // The hook starts from a default Mitm, so a key missing from a mitm section that is present
  // falls back to its default. In the other sections a missing key keeps the value the record
  // already had.
  r.hook(root, "mitm", c.Mitm);
  if (r.enter(root, "", "flow", n)) {
    constexpr std::string_view p = "flow.";
    r.get(n, p, "enable", c.Flow.Enable);
    r.get(n, p, "verbose", c.Flow.Verbose);
    r.get(n, p, "logfile", c.Flow.Logfile);
    r.get(n, p, "user_logfile", c.Flow.UserLogfile);
    r.get(n, p, "hostname", c.Flow.Hostname);
    r.get(n, p, "report_url", c.Flow.ReportUrl);
  }
  if (r.enter(root, "", "proxy", n)) {
    r.get(n, "proxy.", "enable", c.Proxy.Enable);
    r.get(n, "proxy.", "server", c.Proxy.Server);
  }
  if (r.enter(root, "", "regulatory", n)) {
    constexpr std::string_view p = "regulatory.";
    r.get(n, p, "enable", c.Regulatory.Enable);
    r.get(n, p, "verbose", c.Regulatory.Verbose);
    r.get(n, p, "rotate_period", c.Regulatory.RotatePeriod);
    r.get(n, p, "dir", c.Regulatory.Dir);
    r.get(n, p, "vendor", c.Regulatory.Vendor);
    r.get(n, p, "business", c.Regulatory.Business);
  }
  if (r.enter(root, "", "mark", n)) {
    r.get(n, "mark.", "enable", c.Mark.Enable);
    r.get(n, "mark.", "value", c.Mark.Value);
  }
  if (r.enter(root, "", "rpc", n)) {
    r.get(n, "rpc.", "enable", c.Rpc.Enable);
    r.get(n, "rpc.", "listen", c.Rpc.Listen);
  }
}

}  // namespace

const std::error_category& errorCategory() noexcept {
  // Error categories compare by address, so every code must refer to this one object.
  static const net::TableCategory category("lp.config", kMessages);
  return category;
}

std::shared_ptr<const Config> Get() {
  // The pointer copy has to finish before Replace() can swap it; readers do not block one another.
  std::shared_lock lock(cachedConfigMux);
  return cachedConfig();
}

void Replace(Config c) {
  // Built outside the lock; the old snapshot is released outside it too, by the last holder.
  std::shared_ptr<const Config> next = std::make_shared<const Config>(std::move(c));
  {
    std::unique_lock lock(cachedConfigMux);
    cachedConfig().swap(next);
  }
}

std::string_view SiteListKey() noexcept { return LP_SITELIST_KEY; }

DecodeError readFile(const std::string& path, std::string& out) {
  std::error_code ec;
  // Binary mode hands over the bytes as stored. A CR before a line end survives, and parseAbpRule
  // strips it.
  std::FILE* f = net::openFile(path, "rb", ec);
  if (!f) return {ec, "open " + path + ": " + net::errorText(ec)};
  std::string data;
  char chunk[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    data.append(chunk, n);
    // A short count means end of file or an error, and ferror below tells which. A 40000-byte file
    // arrives as 16384, 16384 and 7232 bytes; one of exactly 32768 needs a third read that returns
    // 0.
    if (n < sizeof chunk) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Taken before fclose, which may overwrite errno.
  const int savedErrno = errno;
  std::fclose(f);
  if (failed) {
    // A code of 0 would make the DecodeError test as success, so EIO stands in when errno was not
    // set.
    ec = {savedErrno ? savedErrno : EIO, std::generic_category()};
    return {ec, "read " + path + ": " + net::errorText(ec)};
  }
  out = std::move(data);
  return {};
}

DecodeError WebSites::UnmarshalYAML(const YAML::Node& value) {
  // A missing node has no line to report, so it is handled before anything asks for its mark.
  if (!value) return yamlError("a site list must be a path");
  if (!value.IsScalar()) {
    return yamlError(fmt::format("line {}: a site list must be a path", value.Mark().line + 1));
  }
  const std::string& path = value.Scalar();
  std::string sealed;
  if (auto err = readFile(path, sealed)) return err;

  const std::string_view key = SiteListKey();
  auto [plain, ec] = g::Decrypt(std::as_bytes(std::span(key.data(), key.size())), sealed);
  if (ec) return {ec, path + ": " + ec.message()};

  YAML::Node doc;
  try {
    doc = YAML::Load(plain);
  } catch (const YAML::Exception& e) {
    return yamlError(path + ": " + e.what());
  }
  WebSites fresh;
  // An empty document, or one without "websites", is no fault: the list simply becomes empty.
  if (!doc.IsNull()) {
    Reader r;
    YAML::Node w;
    if (!doc.IsMap()) {
      r.fail(doc, path + ": ", "document", "a mapping");
    } else if (r.enter(doc, path + ": ", "websites", w)) {
      // The file's path leads the key, so a message names both, as in "cannot decode bans.txt:
      // websites.sites as a list of texts".
      r.get(w, path + ": websites.", "sites", fresh.Sites);
      r.get(w, path + ": websites.", "domains", fresh.Domains);
    }
    if (r.err) return r.err;
  }
  *this = std::move(fresh);
  return {};
}

DecodeError Mitm::UnmarshalYAML(const YAML::Node& value) {
  Mitm fresh;
  if (value && !value.IsNull()) {
    if (!value.IsMap()) {
      return yamlError(
          fmt::format("line {}: cannot decode mitm as a mapping", value.Mark().line + 1));
    }
    Reader r;
    readMitm(r, value, fresh);
    if (r.err) return r.err;
  }
  if (fresh.Enable && fresh.PassThrough.Check) {
    // Comes after the plain members have decoded, so a malformed section adds no rules. The
    // conversion takes its verbose flag from the published record, not from the one being decoded
    // here.
    if (auto err = loadPassThrough(fresh.PassThrough.File)) return err;
  }
  // The sets compare text and drop repeats: "443", "443" and "0443" give two entries.
  fresh.SslPortsSet.insert(fresh.SslPorts.begin(), fresh.SslPorts.end());
  fresh.TcpPortsSet.insert(fresh.TcpPorts.begin(), fresh.TcpPorts.end());
  *this = std::move(fresh);
  return {};
}

DecodeError Decode(const YAML::Node& root, Config& c) {
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) {
    return yamlError(
        fmt::format("line {}: a configuration must be a mapping", root.Mark().line + 1));
  }
  // Starting from a copy is what lets missing keys keep their values and leaves c untouched when a
  // later section fails.
  Config fresh = c;
  Reader r;
  readConfig(r, root, fresh);
  if (r.err) return r.err;
  c = std::move(fresh);
  return {};
}

}  // namespace lp::config
