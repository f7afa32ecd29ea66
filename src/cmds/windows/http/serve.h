// The control server: routes and the end channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/message.h"

namespace lp::http {

// A queue with room for one integer; any value on it ends the process. A value may come with the
// answer to the request that put it: the process ends once that answer has left, or after
// kAnswerWait at the latest, so the caller is not left without one.
class EndChannel {
 public:
  static constexpr std::chrono::seconds kAnswerWait{1};

  // Never waits, as the control server's one thread calls it: a value while the slot is full is
  // dropped (the process ends with the one before). `answered` becomes ready once the answer has
  // been written (or could not be); an empty one means there is no answer to wait for.
  void Put(int value, std::shared_future<void> answered = {});
  // Waits for a value, then for the answer that came with it, kAnswerWait at most.
  int Take();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  std::shared_future<void> answered_;
};

class Server;

// Sets up routes, the local-caller check and request logging on a server.
void Configure(Server& svr, bool verbose, EndChannel& end);

// Serves the control API on 127.0.0.1:port until the process ends. A failure to listen writes
// the fatal line and ends the process with exit code 1.
void Serve(std::int64_t port, bool verbose, EndChannel& end);

// Only local callers may drive the proxy: a Host header that names anything but localhost or a
// loopback address is refused, and so is an Origin header that names anything but the control
// port's own page (http on 127.0.0.1, localhost or [::1] at `port`). A page on another local port
// is as foreign as the open web.
bool IsLoopbackHost(std::string_view hostAndPort);
bool IsOwnOrigin(std::string_view origin, std::uint16_t port);

// The request log line written to standard output for every request.
std::string RequestLogLine(std::string_view timestamp, int status, std::string_view latency,
                           std::string_view client, std::string_view method, std::string_view path);

// Handlers of the routes (exposed for tests).
asio::awaitable<void> status(const Request& req, Response& res);
asio::awaitable<void> info(const Request& req, Response& res);

}  // namespace lp::http
