#include "http/parser.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace lp::http {
namespace {

// The longest chunk-size line, extensions included, that a chunked body may carry.
constexpr std::size_t kMaxChunkLine = 1024;

bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// Field values: visible characters, blanks and bytes above 0x7f; no control bytes.
bool isFieldText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list field, blanks trimmed, empty elements skipped.
void splitList(std::string_view value, std::vector<std::string_view>& out) {
  while (true) {
    const auto comma = value.find(',');
    const auto item = trimBlanks(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

// The target's path with %XX escapes decoded; nothing when an escape is malformed.
std::optional<std::string> decodePath(std::string_view target) {
  return PercentDecode(target.substr(0, target.find('?')));
}

}  // namespace

RequestParser::RequestParser(Limits limits) : limits_(limits) {}

bool RequestParser::fail(int status) {
  errorStatus_ = status;
  return false;
}

// Gathers one CRLF-ended line into line_ (without its end). Bytes of the head count against the
// head cap; a line longer than `cap` fails with overflowStatus.
RequestParser::Line RequestParser::takeLine(std::string_view in, std::size_t& i, std::size_t cap,
                                            int overflowStatus, bool countHead) {
  while (i < in.size()) {
    const char c = in[i++];
    if (countHead && ++headBytes_ > limits_.maxHeadBytes) return fail(431), Line::failed;
    if (sawCR_) {
      sawCR_ = false;
      if (c != '\n') return fail(400), Line::failed;  // a bare CR
      return Line::complete;
    }
    if (c == '\r') {
      sawCR_ = true;
    } else if (c == '\n') {
      return fail(400), Line::failed;  // a bare LF
    } else {
      if (line_.size() >= cap) return fail(overflowStatus), Line::failed;
      line_ += c;
    }
  }
  return Line::more;
}

RequestParser::Fed RequestParser::feed(std::string_view in) {
  std::size_t i = 0;
  if (errorStatus_ != 0) return {Step::error, 0};
  if (!in.empty()) started_ = true;
  while (true) {
    switch (state_) {
      case State::requestLine:
      case State::headers:
      case State::trailers: {
        const auto got = takeLine(in, i, limits_.maxHeadBytes, 431, true);
        if (got == Line::failed) return {Step::error, i};
        if (got == Line::more) return {Step::needMore, i};
        if (state_ == State::requestLine) {
          // Empty lines before the request line are skipped (some clients end a body with one).
          if (!line_.empty()) {
            if (!parseRequestLine()) return {Step::error, i};
            state_ = State::headers;
          }
        } else if (line_.empty()) {
          if (state_ == State::trailers) {
            state_ = State::done;
            return {Step::done, i};
          }
          if (!finishHead()) return {Step::error, i};
          return {Step::head, i};
        } else if (!parseField(state_ == State::headers)) {
          return {Step::error, i};
        }
        line_.clear();
        break;
      }
      case State::body:
      case State::chunkData: {
        if (remaining_ > 0) {
          const auto n = static_cast<std::size_t>(
              std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(in.size() - i)));
          takeBody(in.substr(i, n));
          i += n;
          remaining_ -= n;
        }
        if (remaining_ > 0) return {Step::needMore, i};
        if (state_ == State::body) {
          state_ = State::done;
          return {Step::done, i};
        }
        state_ = State::chunkEnd;
        break;
      }
      case State::chunkEnd: {
        const auto got = takeLine(in, i, 0, 400, false);
        if (got == Line::failed) return {Step::error, i};
        if (got == Line::more) return {Step::needMore, i};
        state_ = State::chunkSize;
        break;
      }
      case State::chunkSize: {
        const auto got = takeLine(in, i, kMaxChunkLine, 400, false);
        if (got == Line::failed) return {Step::error, i};
        if (got == Line::more) return {Step::needMore, i};
        if (!parseChunkSize()) return {Step::error, i};
        line_.clear();
        break;
      }
      case State::done:
        return {Step::done, i};
    }
  }
}

bool RequestParser::parseRequestLine() {
  const std::string_view line = line_;
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fail(400);
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (!isToken(method)) return fail(400);

  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7]))
    return fail(400);
  if (version[5] != '1') return fail(505);

  // Only the origin form ("/path?query"): the server is no proxy and has no OPTIONS route.
  if (target.empty() || target.front() != '/') return fail(400);
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '#') return fail(400);
  }
  auto path = decodePath(target);
  if (!path) return fail(400);

  request_.method = method;
  request_.target = target;
  request_.path = std::move(*path);
  request_.minorVersion = version[7] == '0' ? 0 : 1;
  return true;
}

bool RequestParser::parseField(bool store) {
  const std::string_view line = line_;
  // A line that starts with a blank continues the previous field (obs-fold): refused.
  if (isBlank(line.front())) return fail(400);
  if (++fields_ > limits_.maxHeaders) return fail(431);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400);
  const auto name = line.substr(0, colon);
  const auto value = trimBlanks(line.substr(colon + 1));
  if (!isToken(name) || !isFieldText(value)) return fail(400);
  if (store) request_.headers.emplace_back(name, value);
  return true;
}

bool RequestParser::finishHead() {
  std::vector<std::string_view> lengths, codings, connection, contentCodings;
  int hosts = 0;
  bool transferEncoding = false;
  std::optional<std::string_view> expect;
  for (const auto& [name, value] : request_.headers) {
    if (equalFold(name, "Host")) {
      ++hosts;
    } else if (equalFold(name, "Content-Length")) {
      lengths.push_back(value);  // a list of lengths is split below
    } else if (equalFold(name, "Transfer-Encoding")) {
      transferEncoding = true;
      splitList(value, codings);
    } else if (equalFold(name, "Connection")) {
      splitList(value, connection);
    } else if (equalFold(name, "Content-Encoding")) {
      splitList(value, contentCodings);
    } else if (equalFold(name, "Expect")) {
      expect = value;
    }
  }
  // HTTP/1.1 names the host in every request, once: a request without one, or with two, is
  // one that two readers could take for requests to different hosts.
  if (hosts > 1 || (hosts == 0 && request_.minorVersion == 1)) return fail(400);

  std::optional<std::uint64_t> length;
  for (const auto field : lengths) {
    std::vector<std::string_view> items;
    splitList(field, items);
    if (items.empty()) return fail(400);
    for (const auto item : items) {
      std::uint64_t n = 0;
      for (const char c : item) {
        if (c < '0' || c > '9') return fail(400);
        // Saturates above the cap: the exact value of a length that large does not matter.
        n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'),
                                    std::uint64_t{limits_.maxBody} + 1);
      }
      if (length && *length != n) return fail(400);
      length = n;
    }
  }

  if (transferEncoding) {
    // Two framings would let a front end and this server disagree on where the request ends.
    if (length || request_.minorVersion == 0) return fail(400);
    // Chunked must come last, and once; any other coding is one this server does not decode.
    if (codings.empty() || !equalFold(codings.back(), "chunked")) return fail(400);
    for (std::size_t k = 0; k + 1 < codings.size(); ++k)
      if (equalFold(codings[k], "chunked")) return fail(400);
    if (codings.size() > 1) return fail(501);
    chunked_ = true;
  }
  for (const auto coding : contentCodings)
    if (!equalFold(coding, "identity")) return fail(415);
  if (length && *length > limits_.maxBody) return fail(413);

  bool close = false, keep = false;
  for (const auto token : connection) {
    if (equalFold(token, "close")) close = true;
    if (equalFold(token, "keep-alive")) keep = true;
  }
  keepAlive_ = !close && (request_.minorVersion >= 1 || keep);

  if (expect && request_.minorVersion >= 1) {
    if (!equalFold(*expect, "100-continue")) return fail(417);
    expectContinue_ = true;
  }

  hasBody_ = chunked_ || (length && *length > 0);
  if (chunked_) {
    state_ = State::chunkSize;
  } else if (hasBody_) {
    remaining_ = *length;
    state_ = State::body;
  } else {
    state_ = State::done;
  }
  expectContinue_ = expectContinue_ && hasBody_;
  return true;
}

bool RequestParser::parseChunkSize() {
  const std::string_view line = line_;
  std::size_t digits = 0;
  std::uint64_t size = 0;
  const std::uint64_t room = limits_.maxBody - bodySize_;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    size = std::min<std::uint64_t>(size * 16 + static_cast<std::uint64_t>(hexValue(line[digits])),
                                   room + 1);
    ++digits;
  }
  if (digits == 0) return fail(400);
  // Chunk extensions are allowed and ignored: blanks, ";", then field text.
  const auto ext = line.substr(digits);
  const auto semi = ext.find_first_not_of(" \t");
  if (semi != std::string_view::npos && (ext[semi] != ';' || !isFieldText(ext))) return fail(400);
  if (size > room) return fail(413);
  if (size == 0) {
    state_ = State::trailers;
  } else {
    remaining_ = size;
    state_ = State::chunkData;
  }
  return true;
}

void RequestParser::takeBody(std::string_view bytes) {
  bodySize_ += bytes.size();
  if (keepBody_) request_.body.append(bytes);
}

}  // namespace lp::http
