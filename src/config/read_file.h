// Whole-file reads for the decoding hooks (internal to the module).
#pragma once

#include <string>

#include "config/config.h"

namespace lp::config {

// Reads the whole file at path into out; the error's text names the path. out is untouched on
// failure.
DecodeError readFile(const std::string& path, std::string& out);

}  // namespace lp::config
