/*
 * Looks up and sets headers, and turns a finished reply into HTTP/1.1 bytes. Names are compared
 * through equalFold, so letter case never matters while the stored spelling is kept. A reply is
 * filled through setHeader and setContent; Serialize then reads it unchanged and adds the framing
 * lines itself.
 */
#include "http/message.h"

#include <algorithm>

namespace lp::http {

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has. Only
  // ASCII letters are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

std::string_view Request::header(std::string_view name) const {
  // The view points into the stored value, so it lasts only until that header is changed or
  // removed.
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return {};
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    // Replaces the first match in place, keeping its position and spelling, so a second setContent
    // does not add another Content-Type.
    if (equalFold(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::setContent(std::string content, std::string_view type) {
  body = std::move(content);
  setHeader("Content-Type", std::string(type));
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string Serialize(const Response& res, ConnectionHeader connection, bool headRequest) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status);
  out += ' ';
  out += reasonPhrase(res.status);
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Counts the body for HEAD as well, though its bytes are left out below.
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (connection == ConnectionHeader::close) out += "Connection: close\r\n";
  if (connection == ConnectionHeader::keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!headRequest) out += res.body;
  return out;
}

}  // namespace lp::http
