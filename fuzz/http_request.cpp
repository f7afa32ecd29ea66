// The HTTP request codec: a stream of pipelined requests, parsed whole and in small
// pieces, must give the same requests and the same refusal at the same byte, and no request may
// pass a cap. The first input byte picks the piece size and whether bodies are kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/parser.h"

namespace {

using lp::http::Limits;
using lp::http::RequestParser;

// Small caps, so that short inputs reach them.
constexpr Limits kLimits{.maxHeadBytes = 512, .maxHeaders = 8, .maxBody = 256};

struct Outcome {
  std::vector<std::string> requests;
  int error = 0;
  std::size_t used = 0;
  bool operator==(const Outcome&) const = default;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome parseAll(std::string_view wire, std::size_t piece, bool keepBodies) {
  Outcome out;
  auto parser = std::make_unique<RequestParser>(kLimits);
  for (std::size_t pos = 0; pos < wire.size();) {
    std::string_view chunk = wire.substr(pos, piece);
    for (;;) {
      const auto fed = parser->feed(chunk);
      check(fed.used <= chunk.size());
      chunk.remove_prefix(fed.used);
      pos += fed.used;
      if (fed.step == RequestParser::Step::error) {
        const int s = parser->errorStatus();
        check(s >= 400 && s <= 505);
        out.error = s;
        out.used = pos;
        return out;
      }
      if (fed.step == RequestParser::Step::head) parser->keepBody(keepBodies);
      if (fed.step == RequestParser::Step::done) {
        const auto& r = parser->request();
        check(r.body.size() <= kLimits.maxBody && r.headers.size() <= kLimits.maxHeaders);
        check(!r.target.empty() && r.target.front() == '/');
        std::string line = r.method + ' ' + r.target + ' ' + r.path + ' ' +
                           std::to_string(r.minorVersion) + (parser->keepAlive() ? " k " : " c ");
        for (const auto& [name, value] : r.headers) line += name + ':' + value + ';';
        out.requests.push_back(line + r.body);
        parser = std::make_unique<RequestParser>(kLimits);
      }
      if (fed.step == RequestParser::Step::needMore) {
        check(chunk.empty());
        break;
      }
    }
  }
  out.used = wire.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const bool keepBodies = (data[0] & 0x80) == 0;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  check(parseAll(wire, wire.size() + 1, keepBodies) == parseAll(wire, piece, keepBodies));
  return 0;
}
