// The HTTP/1.1 request codec: bytes in, one request out, no I/O. A parser reads one request; bytes
// after its end are left to the caller for the next one, so pipelined requests are taken one at a
// time, in order. Each reader passes its own bounds (Limits).
//
// Strict by design, as its readers sit on ports that any local program (and any web page, through
// a browser) can reach, and every byte that is not understood ends the request:
// - lines end in CRLF; a bare LF or bare CR is refused (400);
// - request line "METHOD SP origin-form-target SP HTTP/1.x" with single spaces (HTTP/2+: 505);
// - header names are tokens, without blanks before the colon; values have no control bytes;
//   folded lines (obs-fold) are refused; an HTTP/1.1 request without Host, or with two, is refused;
// - Content-Length values must agree; Content-Length beside Transfer-Encoding is refused, as is
//   Transfer-Encoding in HTTP/1.0; "chunked" is the only transfer coding (others: 501);
// - a Content-Encoding other than "identity" is refused (415): nothing is ever inflated;
// - caps (Limits): head bytes and header count (431), decoded body bytes, chunked or not (413).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace lp::http {

// Text with its %XX escapes decoded; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view raw);

// The caps of one request. The defaults suit a small API; a reader states its own.
struct Limits {
  std::size_t maxHeadBytes = 16 * 1024;  // request line, header lines, line ends (and trailers)
  std::size_t maxHeaders = 100;          // header field lines, chunked trailer lines included
  std::size_t maxBody = 1 << 20;         // decoded body bytes
};

class RequestParser {
 public:
  enum class Step {
    needMore,  // every byte given was taken; feed more
    head,      // the head is complete and checked: request() holds all but the body
    done,      // the body is complete too
    error,     // the request is refused with errorStatus(); nothing more is taken
  };
  struct Fed {
    Step step;
    std::size_t used;  // bytes taken from the input
  };

  explicit RequestParser(Limits limits = {});

  // Takes bytes up to the end of the head (Step::head); later calls take the body, up to its end
  // (Step::done, at once when there is none). Input after the end is left untouched.
  Fed feed(std::string_view in);

  int errorStatus() const { return errorStatus_; }
  Request& request() { return request_; }
  const Request& request() const { return request_; }

  // After the head: whether a body follows (a non-zero length, or chunked), whether the client
  // keeps the connection open after this request, and whether it waits for "100 Continue".
  bool hasBody() const { return hasBody_; }
  bool keepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectContinue_; }
  // Whether the body is stored in request().body or only counted (against the cap) and dropped.
  void keepBody(bool keep) { keepBody_ = keep; }
  // Whether any byte of this request has arrived yet.
  bool started() const { return started_; }

 private:
  enum class State { requestLine, headers, body, chunkSize, chunkData, chunkEnd, trailers, done };
  enum class Line { more, complete, failed };

  Line takeLine(std::string_view in, std::size_t& i, std::size_t cap, int overflowStatus,
                bool countHead);
  bool fail(int status);
  bool parseRequestLine();
  bool parseField(bool store);
  bool finishHead();
  bool parseChunkSize();
  void takeBody(std::string_view bytes);

  Limits limits_;
  State state_ = State::requestLine;
  Request request_;
  std::string line_;
  bool sawCR_ = false;
  bool started_ = false;
  std::size_t headBytes_ = 0;
  std::size_t fields_ = 0;
  std::uint64_t remaining_ = 0;  // bytes left of the body or of the current chunk
  std::size_t bodySize_ = 0;
  bool hasBody_ = false;
  bool chunked_ = false;
  bool keepAlive_ = false;
  bool expectContinue_ = false;
  bool keepBody_ = true;
  int errorStatus_ = 0;
};

}  // namespace lp::http
