// Process entry: console log, command line, host identity line, control server, then wait for
// the end channel or a signal.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmds/windows/flags.h"
#include "cmds/windows/http/serve.h"
#include "g/log.h"
#include "g/util.h"
#include "net/platform.h"
#include "socks/socks.h"

namespace {

void writeOut(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void usage(const std::string& program) {
  writeOut(stderr, lp::cmds::UsageStderr(program));
  writeOut(stdout, lp::cmds::UsageStdout());
}

}  // namespace

int main(int argc, char** argv) {
  lp::net::enableConsoleColours();
  lp::net::raiseOpenFileLimit();
  const std::vector<std::string> all = lp::net::commandLineArgs(argc, argv);
  const std::string program = all.empty() ? "localproxy" : all.front();

  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  const auto parsed = lp::cmds::ParseFlags(args);
  if (parsed.failed) {
    if (!parsed.error.empty()) writeOut(stderr, parsed.error + "\n");
    usage(program);
    return 2;
  }
  const auto& flags = parsed.flags;
  if (flags.help) {
    usage(program);
    return 0;
  }
  if (flags.verbose) lp::log::setLevel(lp::log::Level::debug);

  const auto ip = lp::g::GetClientIp();
  const auto mac = lp::g::GetMacAddr();
  lp::log::OutAndWait("ip: " + (ip.ec ? std::string() : ip.text) +
                      ", Mac: " + (mac.ec ? std::string() : mac.text));

  // Before the control port opens: a signal that comes once it answers must find the handler.
  lp::net::exitOnTerminationSignals();
  // Every run serves UDP on its SOCKS port, so clients that ask for UDP ASSOCIATE first (as RFC
  // 1928 has them do) get that address and go on to send their datagrams there.
  lp::socks::UDPEnabled = true;
  static lp::http::EndChannel end;
  std::thread([port = flags.port, verbose = flags.verbose] {
    lp::http::Serve(port, verbose, end);
  }).detach();

  end.Take();
  lp::log::exitNow(0);
}
