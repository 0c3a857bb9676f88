// Helpers shared by the fuzz entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drovelkit/common.h"

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Decodes the input as the client decodes a reply body (a string of its own,
// padded in place by the decoder).
template <typename F>
base::Result<void> DecodeJSON(const uint8_t* data, size_t size, F&& fill) {
  std::string body(Text(data, size));
  return drovelkit::decodeJSON(&body, std::forward<F>(fill));
}

}  // namespace fuzz
