// An HTTP request and reply as plain values: what the codec makes of the bytes, and what a server
// writes back. Whoever handles them sees nothing of the server's I/O.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lp::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  int minorVersion = 1;
  Headers headers;     // in the order sent; names as sent
  std::string body;    // decoded (chunked framing removed); empty for routes that read none
  std::string remote;  // the client's address

  // Names are matched without regard to letter case; header() gives the first value or "".
  bool hasHeader(std::string_view name) const;
  std::string_view header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Called once the reply has been written, or could not be; on the serving thread, so it must
  // not block. Never called when the reply is dropped unwritten (the function is destroyed).
  std::function<void()> onSent;

  void setHeader(std::string name, std::string value);
  void setContent(std::string content, std::string_view type);
};

bool equalFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("OK", "Not Found", ...); "" for codes the server never sends.
std::string_view reasonPhrase(int status);

// The reply as it goes on the wire: status line, the reply's own headers, Content-Length and, as
// asked, "Connection: close" or (for an HTTP/1.0 client that keeps the connection)
// "Connection: keep-alive". A reply to HEAD carries no body.
enum class ConnectionHeader { none, close, keepAlive };
std::string Serialize(const Response& res, ConnectionHeader connection, bool headRequest = false);

}  // namespace lp::http
