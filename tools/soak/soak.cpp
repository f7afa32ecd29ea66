// Load for a long run of localproxy (scripts/soak.sh starts the processes and reads the figures):
// many concurrent SOCKS5 TCP connections that move checked bytes to an echo server and back, UDP
// clients whose datagrams must come back unchanged, a /stop and /start of the run every few
// seconds, and the proxy's resident memory sampled once a second.
//
//   localproxy_soak --control PORT --server-port PORT --pid PID [--seconds 60]
//                   [--method aes-128-gcm] [--password P] [--connections 200] [--udp 2]
//                   [--cycle 5]
//
// Prints one "soak: ..." line of figures and exits 1 when a byte or a datagram came back wrong, a
// connection broke, a start or stop was refused, nothing was carried, or the resident memory grew
// by more than a tenth after the warm-up: the first half of the run, at most 330 s. (A stop leaves
// the UDP associations of its run open until their idle limit, 300 s, by design; until then their
// number grows with every cycle.) The resident memory is also printed once a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "net/asio.h"
#include "support/proxy.h"

namespace {

using asio::ip::tcp;
using lp::test::contains;
using lp::test::freePort;
using lp::test::postRequest;
using lp::test::rawHttp;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The control port, server port and pid have no usable default: main takes 0 as "not given" and
// exits with 2.
struct Options {
  int control = 0, serverPort = 0, pid = 0, seconds = 60, connections = 200, udp = 2, cycle = 5;
  std::string method = "aes-128-gcm", password = "soak password";
};
Options opt;

// Atomic because the io thread, the UDP threads and the control thread all count or read here
// while the load runs. The refused count is only printed; it never fails the run.
struct Figures {
  std::atomic<long> connections{0}, rounds{0}, bytes{0}, mismatches{0}, broken{0}, refused{0};
  std::atomic<long> datagramsSent{0}, datagramsBack{0}, datagramsWrong{0};
  std::atomic<long> cycles{0}, controlFailures{0};
};
Figures fig;

// The control thread alone sets both flags. TCP clients and UDP threads poll ending between their
// steps; failed becomes the exit code once that thread has been joined.
std::atomic<bool> ending{false};
std::atomic<bool> failed{false};

// A small generator whose stream both sides can rebuild from the seed.
struct XorShift {
  // Must not be seeded with 0: the shifts and xors would keep it at 0 and every byte would be 0.
  std::uint64_t s;
  std::uint8_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint8_t>(s >> 24);
  }
};

// Scans /proc/PID/status word by word: a line such as "VmRSS:  51200 kB" gives 51200, and the rest
// of any other line is skipped. Returns -1 when the file cannot be read or has no such line, which
// the control thread takes to mean that the process is gone.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

std::string addrBytes(std::uint16_t port) {
  return std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff);
}

// --- TCP echo target ---------------------------------------------------------------------------

asio::awaitable<void> echoConn(tcp::socket s) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), lp::net::useTuple);
    if (ec) co_return;
    // The whole block goes back before the next read, so a slow reader holds this side back
    // instead of making it buffer without bound.
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), lp::net::useTuple);
    if (wec) co_return;
  }
}

// Takes the acceptor by reference, so it must outlive this loop. An aborted accept ends the loop;
// after any other error it accepts again.
asio::awaitable<void> echoAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(lp::net::useTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), echoConn(std::move(s)), asio::detached);
  }
}

// --- TCP clients -------------------------------------------------------------------------------

// Closes the socket when no step has finished for a long while, so a stall shows as a broken
// connection instead of a hang.
asio::awaitable<void> watchdog(tcp::socket* s, std::shared_ptr<Clock::time_point> progress,
                               std::shared_ptr<bool> done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!*done) {
    t.expires_after(1s);
    co_await t.async_wait(lp::net::useTuple);
    // done is read again after the sleep because s points into the client's coroutine, and that
    // socket may be gone by now. When it is still there, closing it makes the client's pending
    // read or write complete with an error. With one check a second, a stall is cut about 30 to 31
    // s after the last progress.
    if (!*done && Clock::now() - *progress > 30s) {
      std::error_code ignored;
      s->close(ignored);
    }
  }
}

// Opens one connection after another through the proxy until the run ends, each carrying 1 to 16
// exchanges in which a random block is sent, read back and compared. Established connections are
// expected to survive a /stop: one that breaks in mid-exchange counts as broken and fails the run,
// while a failed connect or handshake only counts as refused.
asio::awaitable<void> client(int id, std::uint16_t localPort, std::uint16_t echoPort) {
  auto ex = co_await asio::this_coro::executor;
  // Mixing in the id gives each client its own byte stream, so data that crossed over from another
  // connection shows up as a mismatch.
  XorShift rng{std::uint64_t{0x9e3779b97f4a7c15} ^ static_cast<std::uint64_t>(id + 1)};
  const tcp::endpoint proxy(asio::ip::address_v4::loopback(), localPort);
  std::vector<char> out(65536), in(65536);
  asio::steady_timer pause(ex);
  while (!ending) {
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(proxy, lp::net::useTuple);
    if (cec) {  // between a stop and the next start nothing listens
      ++fig.refused;
      // The pause keeps hundreds of clients from spinning on connect while the proxy is not
      // listening.
      pause.expires_after(50ms);
      co_await pause.async_wait(lp::net::useTuple);
      continue;
    }
    auto progress = std::make_shared<Clock::time_point>(Clock::now());
    // Shared with the watchdog, which can wake up to a second after this connection is over, so
    // both values must outlive this pass of the loop. done is set before s is destroyed, and
    // everything here runs on the one io thread, so the watchdog cannot touch a dead socket.
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ex, watchdog(&s, progress, done), asio::detached);

    bool ok = false;
    // The greeting (version 5, one method, no authentication) and the CONNECT request go out
    // together, without waiting for the method reply: 6 + 7 = 13 bytes.
    const std::string hello = std::string("\x05\x01\x00\x05\x01\x00", 6) + addrBytes(echoPort);
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(hello), lp::net::useTuple);
    // Two bytes of method choice and a ten-byte CONNECT reply with an IPv4 address. Exactly these
    // are read, so that the next byte on the stream is the first echoed one. Only the first four
    // are checked: the method is accepted and the connect succeeded.
    std::array<char, 12> reply{};
    if (!hec) {
      auto [rec, rn] = co_await asio::async_read(s, asio::buffer(reply), lp::net::useTuple);
      ok = !rec && std::string(reply.data(), 4) == std::string("\x05\x00\x05\x00", 4);
    }
    if (!ok) {
      // A connection accepted just as its run stopped may be refused; that is no fault.
      ++fig.refused;
    } else {
      const int rounds = 1 + rng.next() % 16;
      for (int r = 0; r < rounds && ok && !ending; ++r) {
        // Two generator bytes make 0 to 65535, so n is 1 to 65536 and fits both buffers. The order
        // in which the two are drawn does not matter, since the echo is compared with out itself.
        const std::size_t n =
            1 + (static_cast<std::size_t>(rng.next()) << 8 | rng.next()) % out.size();
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng.next());
        auto [wec, wn] =
            co_await asio::async_write(s, asio::buffer(out.data(), n), lp::net::useTuple);
        auto [rec, rn] =
            co_await asio::async_read(s, asio::buffer(in.data(), n), lp::net::useTuple);
        *progress = Clock::now();
        if (wec || rec) {
          ok = false;
          ++fig.broken;
          std::fprintf(stderr, "soak: connection %d broke: %s\n", id,
                       (wec ? wec : rec).message().c_str());
          break;
        }
        if (!std::equal(out.begin(), out.begin() + static_cast<long>(n), in.begin())) {
          ++fig.mismatches;
          ok = false;
          break;
        }
        ++fig.rounds;
        // Counted once per exchange although the bytes travelled both ways, hence the "each way"
        // in the summary.
        fig.bytes += static_cast<long>(n);
      }
      // Counts connections that finished without a fault, including those cut short because the
      // run is ending.
      if (ok) ++fig.connections;
    }
    *done = true;
    std::error_code ignored;
    s.close(ignored);
  }
}

// --- UDP clients (a thread each, plain sockets) ------------------------------------------------

void udpClient(int id, int localPort, int echoPort) {
  // Unconnected, with a blocking recv that is only called after poll has reported data.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(static_cast<std::uint16_t>(localPort));
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The SOCKS5 UDP header: two reserved bytes and a fragment number of 0, then the target address,
  // 10 bytes in all. Replies must carry the same header, because the echo server is also their
  // source.
  const std::string head = std::string(3, '\0') + addrBytes(static_cast<std::uint16_t>(echoPort));
  std::uint64_t seq = 0;
  while (!ending) {
    ++seq;
    // The payload is its sequence number and bytes derived from it, so a reply that arrives late
    // can still be checked.
    std::string payload(8, '\0');
    // Lowest byte first: sequence number 258 starts 02 01 00. The receiving side below reads it
    // back in the same order.
    for (int i = 0; i < 8; ++i)
      payload[static_cast<std::size_t>(i)] = static_cast<char>(seq >> (8 * i));
    // The seed depends on both the sequence number and the client, so the receiver can rebuild any
    // earlier payload without storing it, and another client's datagram does not pass as its own.
    XorShift rng{seq * std::uint64_t{0x2545F4914F6CDD1D} + static_cast<std::uint64_t>(id)};
    // The length is drawn before the content, and the check below must draw in the same order.
    // next() gives at most 255, so a payload has 24 to 279 bytes.
    payload.resize(8 + 16 + rng.next() % 512);
    for (std::size_t i = 8; i < payload.size(); ++i) payload[i] = static_cast<char>(rng.next());
    const std::string datagram = head + payload;
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&proxy),
             sizeof proxy);
    ++fig.datagramsSent;
    // Waits up to 100 ms for this datagram's reply, then sends the next one anyway. Loss is
    // therefore no fault by itself; only a wrong reply, or none at all during the whole run, fails
    // it.
    const auto end = Clock::now() + 100ms;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string got(buf, static_cast<std::size_t>(n));
      std::uint64_t s = 0;
      if (got.size() >= head.size() + 8)
        for (int i = 7; i >= 0; --i)
          s = (s << 8) | static_cast<unsigned char>(got[head.size() + static_cast<std::size_t>(i)]);
      XorShift check{s * std::uint64_t{0x2545F4914F6CDD1D} + static_cast<std::uint64_t>(id)};
      // A reply too short to hold a sequence number (under 18 bytes) still goes through the
      // comparison, where it cannot match: the wanted datagram is at least 34 bytes long.
      std::string want(got.size() >= head.size() + 8 ? got.substr(head.size(), 8) : "");
      want.resize(8 + 16 + check.next() % 512);
      for (std::size_t i = 8; i < want.size(); ++i) want[i] = static_cast<char>(check.next());
      if (got != head + want) {
        ++fig.datagramsWrong;
        continue;
      }
      ++fig.datagramsBack;
      // A correct reply to an earlier datagram is counted, but the wait goes on for the current
      // one.
      if (s == seq) break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, int*> ints = {
      {"--control", &opt.control}, {"--server-port", &opt.serverPort},  {"--pid", &opt.pid},
      {"--seconds", &opt.seconds}, {"--connections", &opt.connections}, {"--udp", &opt.udp},
      {"--cycle", &opt.cycle}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (auto it = ints.find(k); it != ints.end()) {
      *it->second = std::stoi(v);
    } else if (k == "--method") {
      opt.method = v;
    } else if (k == "--password") {
      opt.password = v;
    } else {
      std::fprintf(stderr, "soak: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (!opt.control || !opt.serverPort || !opt.pid) {
    std::fprintf(stderr, "soak: --control, --server-port and --pid are needed\n");
    return 2;
  }

  // Only main's thread runs this context, so the TCP clients, their watchdogs and the echo server
  // share state without locks.
  asio::io_context io(1);
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto echoPort = echo.local_endpoint().port();
  asio::co_spawn(io, echoAccept(echo), asio::detached);
  const lp::test::UdpEcho udpEcho;
  const int udpEchoPort = udpEcho.port();

  // Chosen once and repeated in every /start, so clients find the proxy at the same port after
  // each cycle.
  const int localPort = freePort();
  const std::string startBody =
      "{\"server_addr\":\"127.0.0.1\",\"server_port\":" + std::to_string(opt.serverPort) +
      ",\"method\":\"" + opt.method + "\",\"password\":\"" + opt.password +
      "\",\"local_addr\":\"127.0.0.1\",\"local_port\":" + std::to_string(localPort) +
      ",\"uid\":4242,\"company_id\":7}";
  // Must succeed before any thread is started: the early return would otherwise destroy a joinable
  // std::thread, which terminates the program.
  if (!contains(rawHttp(opt.control, postRequest("/start", startBody)), "\"code\":200")) {
    std::fprintf(stderr, "soak: the first start was refused\n");
    return 1;
  }

  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::seconds(opt.seconds);
  // A 60 s run is warm after 30 s; an hour's run after 330 s, not 1800.
  const auto warm = begin + std::chrono::seconds(std::min(opt.seconds / 2, 330));

  // Keeps the time of the whole run: samples memory, cycles the proxy, then ends the load and
  // judges the result. It has its own thread because its sleeps and HTTP calls block, which would
  // stall every TCP client on the io thread.
  std::thread control([&] {
    // The first five samples after the warm-up and those of the last 5 s; their means are
    // compared, so a single spike weighs less.
    std::vector<long> warmSamples, lateSamples;
    auto nextCycle = begin + std::chrono::seconds(opt.cycle);
    auto nextTrace = begin + 60s;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(1s);
      const auto now = Clock::now();
      const long rss = rssKiB(opt.pid);
      // Leaves the loop instead of returning, so the figures are still printed and the clients and
      // main are still released.
      if (rss < 0) {
        std::fprintf(stderr, "soak: the proxy is gone\n");
        ++fig.controlFailures;
        break;
      }
      if (now >= warm && warmSamples.size() < 5) warmSamples.push_back(rss);
      if (now >= nextTrace) {
        nextTrace += 60s;
        std::printf("soak: %3lld s, RSS %ld KiB, %ld connections\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(now - begin).count()),
                    rss, fig.connections.load());
        std::fflush(stdout);
      }
      if (now >= deadline - 5s) lateSamples.push_back(rss);
      // No cycle begins in the last 2 s, which leaves time for the restart before the load ends.
      // The next one is counted from now, so a late pass does not cause several cycles in a row.
      if (now >= nextCycle && now < deadline - 2s) {
        nextCycle = now + std::chrono::seconds(opt.cycle);
        const bool stopped =
            contains(rawHttp(opt.control, postRequest("/stop", "")), "\"code\":200");
        std::this_thread::sleep_for(100ms);
        const bool started =
            contains(rawHttp(opt.control, postRequest("/start", startBody)), "\"code\":200");
        if (!stopped || !started) {
          ++fig.controlFailures;
          std::fprintf(stderr, "soak: cycle %ld: stop %d start %d\n", fig.cycles.load(), stopped,
                       started);
        }
        ++fig.cycles;
      }
    }
    // Set before the summary so that the UDP threads, which main joins, can leave their loops.
    ending = true;
    const auto mean = [](const std::vector<long>& v) {
      long sum = 0;
      for (long x : v) sum += x;
      return v.empty() ? 0L : sum / static_cast<long>(v.size());
    };
    const long warmRss = mean(warmSamples), endRss = mean(lateSamples);
    std::printf(
        "soak: %d s, %ld connections (%ld exchanges, %ld MiB each way), %ld datagrams sent, "
        "%ld echoed, %ld start/stop cycles, RSS %ld KiB at warm-up, %ld KiB at the end "
        "(%+.1f%%); %ld byte mismatches, %ld wrong datagrams, %ld broken connections, %ld "
        "refused while stopped, %ld control failures\n",
        opt.seconds, fig.connections.load(), fig.rounds.load(), fig.bytes.load() >> 20,
        fig.datagramsSent.load(), fig.datagramsBack.load(), fig.cycles.load(), warmRss, endRss,
        warmRss ? 100.0 * static_cast<double>(endRss - warmRss) / static_cast<double>(warmRss)
                : 0.0,
        fig.mismatches.load(), fig.datagramsWrong.load(), fig.broken.load(), fig.refused.load(),
        fig.controlFailures.load());
    std::fflush(stdout);
    bool bad = fig.mismatches || fig.datagramsWrong || fig.broken || fig.controlFailures ||
               fig.connections == 0 || fig.datagramsBack == 0;
    // In whole numbers, endRss > 1.1 * warmRss: from 50000 KiB, 55000 still passes and 55001
    // fails. Without warm-up samples the mean is 0 and the check is skipped.
    if (warmRss && endRss * 10 > warmRss * 11) {
      std::fprintf(stderr, "soak: resident memory grew by more than a tenth after the warm-up\n");
      bad = true;
    }
    failed = bad;
    // The echo server's accept is always pending, so io.run() in main would not return by itself.
    // failed is stored first, and main reads it after the join.
    io.stop();
  });

  std::vector<std::thread> udp;
  for (int i = 0; i < opt.udp; ++i) udp.emplace_back(udpClient, i, localPort, udpEchoPort);
  for (int i = 0; i < opt.connections; ++i)
    asio::co_spawn(io, client(i, static_cast<std::uint16_t>(localPort), echoPort), asio::detached);
  // Blocks until the control thread stops the context. Clients still suspended then are not
  // resumed; their coroutines are destroyed with io.
  io.run();
  control.join();
  for (auto& t : udp) t.join();
  return failed ? 1 : 0;
}
