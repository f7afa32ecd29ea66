#include "net/errors.h"

#include <string>

namespace lp::net {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lp.net"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::eof:
        return "EOF";
      case Errc::unexpected_eof:
        return "unexpected EOF";
      case Errc::short_buffer:
        return "short buffer";
      case Errc::timeout:
        return "i/o timeout";
      case Errc::closed:
        return "use of closed network connection";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& errorCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace lp::net
