// The reply envelope every control API reply with a body uses: keys in alphabetical order
// (code, data, message, status), each present only where the route puts it, compact, one LF.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"

namespace lp::http {

struct Envelope {
  std::optional<int> code = {};
  std::optional<std::string> data = {};  // a finished JSON object
  std::optional<std::string> message = {};
  std::optional<std::string> status = {};
};

std::string Encode(const Envelope& e);

// Writes the envelope as the reply with the given HTTP status.
void Reply(Response& res, int httpStatus, const Envelope& e);

}  // namespace lp::http
