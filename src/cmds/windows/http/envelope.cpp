/*
 * Turns an envelope into one line of JSON and sets it as the response body; data is copied in
 * verbatim, so it must already be valid JSON, while message and status are escaped.
 */
#include "cmds/windows/http/envelope.h"

#include "g/json.h"

namespace lp::http {

std::string Encode(const Envelope& e) {
  std::string out = "{";
  auto key = [&](const char* k) {
    // Anything longer than the opening brace means a member was already written.
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
  };
  if (e.code) {
    key("code");
    out += std::to_string(*e.code);
  }
  if (e.data) {
    key("data");
    out += *e.data;
  }
  if (e.message) {
    key("message");
    g::AppendJsonString(out, *e.message);
  }
  if (e.status) {
    key("status");
    g::AppendJsonString(out, *e.status);
  }
  out += "}\n";
  return out;
}

void Reply(Response& res, int httpStatus, const Envelope& e) {
  res.status = httpStatus;
  res.setContent(Encode(e), "application/json; charset=utf-8");
}

}  // namespace lp::http
