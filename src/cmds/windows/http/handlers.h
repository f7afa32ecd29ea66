// The handlers of /start, /stop and /kill.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace lp::http {

class EndChannel;

void start(const httplib::Request& req, httplib::Response& res, const std::string& body);
void stop(const httplib::Request& req, httplib::Response& res);
void kill(const httplib::Request& req, httplib::Response& res, const std::string& body,
          EndChannel& end);

}  // namespace lp::http
