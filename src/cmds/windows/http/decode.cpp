#include "cmds/windows/http/decode.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lp::http {
namespace {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a body may have. The requests are flat; a deep
// document would only cost stack later on (the ordered object copies its values recursively).
constexpr std::size_t kMaxDepth = 64;

// Builds the document like the library's own DOM parser, but keeps the error instead of
// throwing it, and stops at the nesting cap.
class Sax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit Sax(Json& j) : json_sax_dom_parser(j, false) {}
  bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    position_ = position;
    lastToken_ = last_token;
    message_ = ex.what();
    return false;
  }
  // The input ended inside a value (not at a character that can never be valid).
  bool endedEarly(std::size_t size) const {
    if (message_.find("unexpected end of input") != std::string::npos) return true;
    if (position_ < size) return false;
    if (message_.find("missing closing quote") != std::string::npos) return true;
    std::string_view tail = lastToken_;
    const auto letters = tail.find_last_not_of("abcdefghijklmnopqrstuvwxyz");
    if (letters != std::string_view::npos) tail.remove_prefix(letters + 1);
    for (std::string_view word : {"true", "false", "null"})
      if (!tail.empty() && tail.size() < word.size() && word.rfind(tail, 0) == 0) return true;
    return !lastToken_.empty() &&
           std::string_view("-+.eE").find(lastToken_.back()) != std::string_view::npos;
  }
  std::size_t position_ = 0;
  std::string lastToken_;
  std::string message_;
  bool tooDeep_ = false;

 private:
  bool deeper() {
    tooDeep_ = ++depth_ > kMaxDepth;
    return !tooDeep_;
  }
  std::size_t depth_ = 0;
};

// The reader quotes the token it stopped at, a piece of the request (a password, say): the
// reason stays, the quote goes.
std::string withoutToken(std::string msg, const std::string& token) {
  for (std::string_view lead : {"; last read: ", " parsing "}) {
    const std::string quoted = fmt::format("{}'{}'", lead, token);
    if (const auto at = msg.find(quoted); at != std::string::npos) msg.erase(at, quoted.size());
  }
  return msg;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

template <class T>
bool fitsInteger(const Json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return false;
      out = static_cast<T>(s);
      return true;
    } else {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(s);
      return true;
    }
  }
  return false;
}

// Stores v into the field; returns false when the value does not fit the field's type.
bool assign(const Field& f, const Json& v) {
  return std::visit(
      [&](auto* target) -> bool {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return false;
          *target = v.get<std::string>();
          return true;
        } else {
          T value{};
          if (!fitsInteger(v, value)) return false;
          *target = value;
          return true;
        }
      },
      f.target);
}

const char* typeName(const Field& f) {
  switch (f.target.index()) {
    case 0:
      return "string";
    case 1:
      return "int32";
    case 2:
      return "int64";
    default:
      return "uint64";
  }
}

bool isZero(const Field& f) {
  return std::visit(
      [](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return target->empty();
        } else {
          return *target == 0;
        }
      },
      f.target);
}

}  // namespace

std::optional<std::string> DecodeJson(std::string_view body, std::string_view record,
                                      std::span<const Field> fields) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "EOF";

  Json doc;
  Sax sax(doc);
  const bool ok =
      Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                      /*strict=*/false);
  if (!ok) {
    if (sax.tooDeep_) return "exceeded max depth";
    if (sax.endedEarly(body.size())) return "unexpected EOF";
    std::string msg = sax.message_;
    if (auto close = msg.find("] ");
        msg.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      msg.erase(0, close + 2);
    return withoutToken(std::move(msg), sax.lastToken_);
  }

  if (doc.is_null()) {
    // A JSON null leaves the record as it is.
  } else if (!doc.is_object()) {
    return fmt::format("json: cannot unmarshal {} into value of type {}", kindName(doc), record);
  } else {
    std::optional<std::string> typeError;
    for (const auto& [key, value] : doc.items()) {
      const Field* match = nullptr;
      for (const auto& f : fields)
        if (f.key == key) match = &f;
      if (match == nullptr)
        for (const auto& f : fields)
          if (match == nullptr && equalFold(f.key, key)) match = &f;
      if (match == nullptr || value.is_null()) continue;
      if (!assign(*match, value) && !typeError) {
        // The kind of the value, never the value itself: it may be a password.
        typeError = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                kindName(value), record, match->key, typeName(*match));
      }
    }
    if (typeError) return typeError;
  }

  for (const auto& f : fields) {
    if (f.required && isZero(f)) {
      return fmt::format(
          "Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag", record,
          f.name, f.name);
    }
  }
  return std::nullopt;
}

}  // namespace lp::http
