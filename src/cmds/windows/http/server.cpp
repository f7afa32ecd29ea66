#include "cmds/windows/http/server.h"

#include <array>
#include <exception>
#include <list>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "g/log.h"
#include "net/asio.h"
#include "net/listen.h"
#include "net/platform.h"

namespace lp::http {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection's read buffer: one read takes at most this much, and the codec parses it in place.
constexpr std::size_t kReadBufferSize = 8192;

}  // namespace

struct Server::Impl {
  // In the order connections are pushed out. A connection whose answer waits for its client to
  // take it (writing) holds its slot for nothing, and goes first; one running a handler (busy)
  // never does.
  enum class Phase { closing, writing, idle, reading, busy };
  enum class After { next, drop, linger };

  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;  // the deadline of the current phase; the watcher enforces it
    Phase phase = Phase::idle;
    Clock::time_point since = Clock::now();
    std::list<std::shared_ptr<Conn>>::iterator self;
    bool registered = false;
    bool finished = false;
    std::string remote;
    std::array<char, kReadBufferSize> buf{};
    std::size_t at = 0, have = 0;  // unparsed bytes are buf[at, have)

    void enter(Phase p, Clock::time_point deadline) {
      phase = p;
      since = Clock::now();
      timer.expires_at(deadline);
    }
    std::string_view pending() const { return {buf.data() + at, have - at}; }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  struct Route {
    std::string method;  // POST, or GET (which HEAD takes too)
    std::string path;
    Handler handler;
    bool readsBody;
  };

  explicit Impl(const ServerOptions& o) : opts(o) {}

  ServerOptions opts;
  std::vector<Route> routes;
  Guard guard;
  Logger logger;
  std::list<ConnPtr> conns;
  bool stopping = false;
  // Last, so it goes first: coroutine frames it still holds clean up against the members above.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  const Route* find(const Request& req) const {
    const std::string_view method =
        req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    for (const auto& r : routes)
      if (r.method == method && r.path == req.path) return &r;
    return nullptr;
  }

  // The answer to a request that no route takes: a redirect for a route written with one
  // trailing "/", else 404.
  void fallback(const Request& req, Response& res) const {
    const std::string_view path = req.path;
    if (req.method == "POST" && path.size() > 1 && path.back() == '/') {
      const auto bare = path.substr(0, path.size() - 1);
      for (const auto& r : routes) {
        if (r.method != "POST" || r.path != bare) continue;
        std::string location(bare);
        if (const auto q = req.target.find('?'); q != std::string::npos)
          location += req.target.substr(q);
        res.status = 307;
        res.setHeader("Location", std::move(location));
        return;
      }
    }
    res.status = 404;
    res.setContent("404 page not found", "text/plain");
  }

  // A handler that throws is a bug: its connection gets 500 and the server carries on.
  static asio::awaitable<void> callHandler(const Route& route, const Request& req, Response& res) {
    std::string what;
    try {
      co_await route.handler(req, res);
      co_return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown error";
    }
    log::Error("panic recovered: {} {}: {}", req.method, req.path, what);
    res = Response{};
    res.status = 500;
  }

  void deregister(Conn& c) {
    if (!c.registered) return;
    conns.erase(c.self);
    c.registered = false;
  }

  // Makes room for one more connection; false when every connection is running a handler.
  bool evictOne() {
    ConnPtr pick;
    for (const auto& c : conns) {
      if (c->phase == Phase::busy) continue;
      if (!pick || c->phase < pick->phase || (c->phase == pick->phase && c->since < pick->since))
        pick = c;
    }
    if (!pick) return false;
    deregister(*pick);
    std::error_code ignored;
    pick->socket.close(ignored);
    return true;
  }

  static asio::awaitable<bool> readMore(ConnPtr c) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(c->buf), net::useTuple);
    c->at = 0;
    c->have = ec ? 0 : n;
    co_return !ec;
  }

  // Closes the connection when the deadline of its current phase passes.
  static asio::awaitable<void> watch(ConnPtr c) {
    for (;;) {
      // A new deadline cancels the wait; the loop then waits for that one.
      std::ignore = co_await c->timer.async_wait(net::useTuple);
      if (c->finished) co_return;
      if (c->timer.expiry() <= Clock::now()) {
        std::error_code ignored;
        c->socket.close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<After> serveOne(ConnPtr c) {
    RequestParser parser(opts.limits);
    c->enter(Phase::idle, Clock::now() + opts.idleTimeout);
    auto step = RequestParser::Step::needMore;
    while (step == RequestParser::Step::needMore) {
      if (c->at == c->have) {
        const bool got = co_await readMore(c);
        if (!got) co_return After::drop;
      }
      if (!parser.started()) c->enter(Phase::reading, Clock::now() + opts.headTimeout);
      const auto fed = parser.feed(c->pending());
      c->at += fed.used;
      step = fed.step;
    }

    const auto begin = Clock::now();
    Request& req = parser.request();
    req.remote = c->remote;
    Response res;
    const Route* route = nullptr;
    bool close = true;
    if (step == RequestParser::Step::error) {
      res.status = parser.errorStatus();
    } else {
      close = !parser.keepAlive();
      bool answered = guard && !guard(req, res);
      if (!answered) route = find(req);
      if (!answered && route == nullptr) {
        fallback(req, res);
        answered = true;
      }
      // The body of a request answered unread could hold anything, another request too: the
      // connection ends with the answer.
      if (answered && parser.hasBody()) close = true;
      if (!answered && parser.hasBody()) {
        parser.keepBody(route->readsBody);
        c->enter(Phase::reading, Clock::now() + opts.bodyTimeout);
        if (parser.expectsContinue()) {
          auto [ec, n] = co_await asio::async_write(
              c->socket, asio::buffer(kContinue.data(), kContinue.size()), net::useTuple);
          if (ec) co_return After::drop;
        }
        for (;;) {
          const auto fed = parser.feed(c->pending());
          c->at += fed.used;
          if (fed.step == RequestParser::Step::done) break;
          if (fed.step == RequestParser::Step::error) {
            res.status = parser.errorStatus();
            route = nullptr;
            close = true;
            break;
          }
          const bool got = co_await readMore(c);
          if (!got) co_return After::drop;
        }
      }
    }

    c->enter(Phase::busy, Clock::time_point::max());
    if (route != nullptr) co_await callHandler(*route, req, res);
    if (logger) {
      try {
        logger(req, res, Clock::now() - begin);
      } catch (...) {
        // A log line that cannot be written is no reason to withhold the reply.
      }
    }

    if (res.status >= 400) close = true;
    const auto connection = close                   ? ConnectionHeader::close
                            : req.minorVersion == 0 ? ConnectionHeader::keepAlive
                                                    : ConnectionHeader::none;
    const std::string wire = Serialize(res, connection, req.method == "HEAD");
    // Nothing more is read from this connection until the answer is out.
    c->enter(Phase::writing, Clock::now() + opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(wire), net::useTuple);
    if (res.onSent) res.onSent();
    if (ec) co_return After::drop;
    co_return close ? After::linger : After::next;
  }

  // After a closing reply: the client may still be sending (a body that was refused, pipelined
  // requests). Closing with unread bytes would reset the connection and could destroy the reply
  // before the client reads it, so the bytes are read and dropped, for a bounded time, unparsed.
  static asio::awaitable<void> linger(ConnPtr c, Clock::duration limit) {
    std::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    c->enter(Phase::closing, Clock::now() + limit);
    for (;;) {
      const bool got = co_await readMore(c);
      if (!got) break;
    }
  }

  asio::awaitable<void> serve(ConnPtr c) {
    // However the coroutine ends (a bug's exception too), the connection leaves the count.
    struct Ending {
      Impl& impl;
      Conn& c;
      ~Ending() {
        impl.deregister(c);
        c.finished = true;
        std::error_code ignored;
        c.socket.close(ignored);
        c.timer.cancel();
      }
    } ending{*this, *c};
    auto after = After::next;
    while (after == After::next) after = co_await serveOne(c);
    if (after == After::linger) co_await linger(c, opts.lingerTimeout);
  }

  asio::awaitable<void> acceptLoop() {
    // Made before the co_await: GCC 12 may destroy the temporaries of a braced argument twice.
    net::AcceptHandlers handlers;
    handlers.done = [this] { return stopping; };
    handlers.failed = [this](const std::error_code& ec) {
      if (stopping || ec == asio::error::operation_aborted) return false;
      log::Warn("control server accept failed: {}", ec);
      return true;
    };
    handlers.accepted = [this](tcp::socket sock, const tcp::endpoint&) {
      if (!stopping) admit(std::move(sock));
    };
    co_await net::acceptLoop(acceptor, std::move(handlers));
  }

  void admit(tcp::socket sock) {
    if (conns.size() >= opts.maxConnections && !evictOne()) return;  // sock closes here
    std::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    const auto peer = c->socket.remote_endpoint(ignored);
    if (!ignored) c->remote = peer.address().to_string();
    c->self = conns.insert(conns.end(), c);
    c->registered = true;
    c->enter(Phase::idle, Clock::now() + opts.idleTimeout);
    asio::co_spawn(io, serve(c), log::logFailureOf("control connection"));
    asio::co_spawn(io, watch(c), log::logFailureOf("control connection"));
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

void Server::Post(std::string path, Handler handler, bool readsBody) {
  impl_->routes.push_back({"POST", std::move(path), std::move(handler), readsBody});
}

void Server::Get(std::string path, Handler handler) {
  impl_->routes.push_back({"GET", std::move(path), std::move(handler), false});
}

std::vector<std::pair<std::string, std::string>> Server::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : impl_->routes) out.emplace_back(r.method, r.path);
  return out;
}

void Server::setGuard(Guard guard) { impl_->guard = std::move(guard); }

void Server::setLogger(Logger logger) { impl_->logger = std::move(logger); }

std::error_code Server::listen(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return ec;
  return net::openListener(impl_->acceptor, tcp::endpoint(addr, port));
}

std::uint16_t Server::port() const {
  std::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::run() {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), log::logFailureOf("control connection"));
  impl_->io.run();
}

void Server::stop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stopping = true;
    std::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& c : impl->conns) c->socket.close(ignored);
  });
}

}  // namespace lp::http
