#include "ss/proxy.h"

#include <chrono>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "g/log.h"
#include "live/registry.h"
#include "net/asio.h"
#include "net/platform.h"
#include "ss/run_context.h"
#include "ss/tcp.h"
#include "ss/udp.h"

namespace lp::ss {
namespace {

// The io thread: it runs every listener, connection and association of every run, so their
// state needs no lock. It starts with the first run and lives until the process ends.
class Runtime {
 public:
  static Runtime& get() {
    static Runtime* rt = new Runtime();  // never destroyed: the process ends without clean-up
    return *rt;
  }
  asio::io_context& io() { return io_; }

 private:
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { loop(); }) {
    thread_.detach();
    asio::co_spawn(io_, releaseMemory(), asio::detached);
    asio::co_spawn(io_, live::sampleRates(), asio::detached);  // the rate window's clock
  }

  // The buffers of connections that ended go back to the system now and then, so the process
  // does not keep what a burst of connections once needed.
  net::awaitable<void> releaseMemory() {
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(kReleaseEvery);
      auto [ec] = co_await timer.async_wait(net::useTuple);
      if (ec) co_return;
      net::releaseFreeMemory();
    }
  }
  static constexpr std::chrono::seconds kReleaseEvery{30};

  void loop() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log::Error("io loop: {}", e.what());
      }
    }
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Opens both sockets of a run and starts its loops on them, or opens nothing.
net::awaitable<std::error_code> openRun(std::shared_ptr<RunContext> ctx, asio::ip::tcp::endpoint ep,
                                        std::string local, std::string server,
                                        std::shared_ptr<const core::Cipher> cipher, TagState tag,
                                        std::string method, UpstreamOptions upstream) {
  auto ex = co_await asio::this_coro::executor;
  log::Info("SOCKS proxy {} <-> {}", local, server);
  auto tcp = co_await ListenTcp(ep, local);
  if (tcp.ec) co_return tcp.ec;
  auto udp = co_await ListenUdp({ep.address(), ep.port()});
  if (udp.ec) {
    std::error_code ignored;
    tcp.acceptor->close(ignored);
    co_return udp.ec;
  }
  // Before the loops start, so every connection of this run is tagged with this run's identity.
  SetTagState(std::move(tag));
  // The run is current in the live view until its context is cancelled.
  ctx->runId = live::registry().beginRun({.socks = local,
                                          .server = server,
                                          .method = std::move(method),
                                          .startedMs = live::nowMs(),
                                          .cipher = cipher});
  ctx->watch([id = ctx->runId] { live::registry().endRun(id); });
  auto road = std::make_shared<Upstream>(ex, server, upstream);
  asio::co_spawn(ex, SocksLocal(ctx, std::move(tcp.acceptor), local, std::move(road), cipher),
                 log::logFailureOf("listener"));
  asio::co_spawn(ex, UdpSocksLocal(ctx, std::move(udp.socket), local, server, cipher),
                 log::logFailureOf("listener"));
  co_return std::error_code{};
}

}  // namespace

void BeginRun(asio::ip::tcp::endpoint local, std::string localAddr, std::string serverAddr,
              std::shared_ptr<const core::Cipher> cipher, TagState tag, std::string method,
              UpstreamOptions upstream, std::function<void(StartResult)> done) {
  auto& io = Runtime::get().io();
  auto ctx = std::make_shared<RunContext>();
  asio::co_spawn(io,
                 openRun(ctx, local, std::move(localAddr), std::move(serverAddr), std::move(cipher),
                         std::move(tag), std::move(method), upstream),
                 [&io, ctx, done = std::move(done)](std::exception_ptr e, std::error_code ec) {
                   if (e) {
                     // A bug: logged, and the run counts as not started.
                     log::logFailureOf("run start")(e);
                     return done({std::make_error_code(std::errc::io_error), nullptr});
                   }
                   if (ec) return done({ec, nullptr});
                   done({{}, [&io, ctx] { asio::post(io, [ctx] { ctx->cancel(); }); }});
                 });
}

asio::any_io_executor IoExecutor() { return Runtime::get().io().get_executor(); }

}  // namespace lp::ss
