// Standard Base64 (alphabet with "+" and "/", "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view in);

// Strict decoding: the length must be a multiple of 4, padding only at the end.
Result<std::string> Base64Decode(std::string_view in);

}  // namespace base
