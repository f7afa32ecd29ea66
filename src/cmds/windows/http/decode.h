// Request decoding shared by the routes that read a body: one JSON value is read and anything
// after it ignored; a key matches its field exactly or, failing that, without regard to letter
// case; unknown keys are ignored; missing keys leave their field at zero; a value of the wrong
// type or out of its field's range is an error. An empty body is the error "EOF". An error text
// names keys, fields and kinds of values, never a value of the request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace lp::http {

struct Field {
  std::string_view key;   // JSON key
  std::string_view name;  // field name, for the rule texts
  std::variant<std::string*, std::int32_t*, std::int64_t*, std::uint64_t*> target;
  bool required = false;  // present and non-zero
};

// Fills the fields from body; returns the error text, or nothing when the body decoded.
std::optional<std::string> DecodeJson(std::string_view body, std::string_view record,
                                      std::span<const Field> fields);

}  // namespace lp::http
