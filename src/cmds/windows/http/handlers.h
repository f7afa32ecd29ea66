// The handlers of /start, /stop and /kill.
#pragma once

#include <asio/awaitable.hpp>

#include "http/message.h"

namespace lp::http {

class EndChannel;

// Coroutines on the control server's thread (server.h): what blocks or takes the io thread's time
// is awaited, never waited for.
asio::awaitable<void> start(const Request& req, Response& res);
asio::awaitable<void> stop(const Request& req, Response& res);
asio::awaitable<void> kill(const Request& req, Response& res, EndChannel& end);

}  // namespace lp::http
