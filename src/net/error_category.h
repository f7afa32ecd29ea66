// Error categories whose texts are fixed: a table of messages, one per code, or one text around
// the code's number. A module's category function makes its category once, at first use, and
// hands out that one object (std::error_code compares categories by address):
//
//   const std::error_category& errorCategory() noexcept {
//     static const net::TableCategory category("lp.aead", kMessages);
//     return category;
//   }
//
// Header-only and on the ground floor, so that every module can use it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace lp::net {

// Code 1 is the first message of the table, code 2 the second, and so on; any other code is
// "unknown error". The table must outlive the category (a static array).
class TableCategory final : public std::error_category {
 public:
  template <std::size_t N>
  TableCategory(const char* name, const char* const (&messages)[N]) noexcept
      : name_(name), messages_(messages) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int ev) const override {
    if (ev < 1 || static_cast<std::size_t>(ev) > messages_.size()) return "unknown error";
    return messages_[static_cast<std::size_t>(ev) - 1];
  }

 private:
  const char* name_;
  std::span<const char* const> messages_;
};

// The prefix, the code less offset in decimal, then the suffix: "key size error: need 32 bytes".
// An offset lets a number that may be 0 travel as a non-zero code (0 means "no error").
class NumberCategory final : public std::error_category {
 public:
  NumberCategory(const char* name, std::string_view prefix, std::string_view suffix, int offset = 0)
      : name_(name), prefix_(prefix), suffix_(suffix), offset_(offset) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int ev) const override {
    return std::string(prefix_) + std::to_string(ev - offset_) + std::string(suffix_);
  }

 private:
  const char* name_;
  std::string_view prefix_;
  std::string_view suffix_;
  int offset_;
};

}  // namespace lp::net
