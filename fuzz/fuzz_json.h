// Decoding fuzz input as the client decodes a reply body.
#pragma once

#include <string>
#include <utility>

#include "drovelkit/json.h"
#include "fuzz/fuzz.h"

namespace fuzz {

// The input in a string of its own, which the decoder pads in place.
template <typename F>
base::Result<void> DecodeJSON(const uint8_t* data, size_t size, F&& fill) {
  std::string body(Text(data, size));
  return drovelkit::decodeJSON(&body, std::forward<F>(fill));
}

}  // namespace fuzz
