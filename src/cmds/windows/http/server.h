// A small HTTP/1.1 server for the control API: exact-path POST (and GET) routes on 127.0.0.1,
// requests of a connection answered one at a time and in order, every wait bounded.
//
// Threads: run() serves on the calling thread with an io_context of its own, and everything runs
// there: the guard, the handlers and the request logger. A handler is a coroutine: what takes time
// (another thread's answer) it awaits, and the server serves other connections meanwhile; it must
// never block. Each connection runs at most one handler at a time.
//
// Connections: a reply of status 400 or more, a reply given before the request's body was read,
// and a request that asks for it end the connection ("Connection: close"); the bytes that follow
// such a request are drained unparsed for a moment, so the reply is not lost to a reset, and never
// read as a request. Waits: for the first byte of a request (idle), for the rest of its head, for
// its body, for the reply's write; while a reply is being written nothing more is read. At the
// connection bound a new connection pushes out the one whose reply has waited longest for its
// client to take it, else the longest-idle one, else the one whose request started longest ago;
// while every connection runs a handler, new ones are closed at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/message.h"
#include "http/parser.h"

namespace lp::http {

struct ServerOptions {
  // A control request is a small JSON body and a few headers; a browser sends its cookies too.
  Limits limits{.maxHeadBytes = 16 * 1024, .maxHeaders = 100, .maxBody = 1 << 20};
  std::chrono::milliseconds idleTimeout{5000};   // until the first byte of a request
  std::chrono::milliseconds headTimeout{10000};  // from that byte to the end of the head
  std::chrono::milliseconds bodyTimeout{10000};  // from the end of the head to the end of the body
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds lingerTimeout{2000};  // draining a closed connection's unread bytes
  std::size_t maxConnections = 64;
};

class Server {
 public:
  // The request and the reply live until the handler has finished.
  using Handler = std::function<asio::awaitable<void>(const Request&, Response&)>;
  // Returns false to refuse the request with the reply it wrote (before routing, body unread).
  using Guard = std::function<bool(const Request&, Response&)>;
  using Logger = std::function<void(const Request&, const Response&,
                                    std::chrono::steady_clock::duration latency)>;

  explicit Server(ServerOptions options = {});
  ~Server();  // after run() has returned, or when it never ran
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers POST `path`. A route that reads no body still receives (and counts) one, unkept.
  // A handler that throws is answered 500 with an empty body and logged.
  void Post(std::string path, Handler handler, bool readsBody = true);
  // Registers GET `path` (HEAD too, answered without the body); its body, if any, is not kept.
  void Get(std::string path, Handler handler);
  // Method and path of every route, in the order registered.
  std::vector<std::pair<std::string, std::string>> routes() const;
  void setGuard(Guard guard);
  void setLogger(Logger logger);

  // Opens the listener on host:port (port 0: any free one); the error says why not.
  std::error_code listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // Serves until stop(); returns once every connection and handler has ended.
  void run();
  // Closes the listener and every connection; may be called from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lp::http
