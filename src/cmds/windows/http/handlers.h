// The handlers of /start, /stop and /kill.
#pragma once

#include <string>

#include "http/message.h"

namespace lp::http {

class EndChannel;

void start(const Request& req, Response& res, const std::string& body);
void stop(const Request& req, Response& res);
void kill(const Request& req, Response& res, const std::string& body, EndChannel& end);

}  // namespace lp::http
