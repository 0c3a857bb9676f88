// Reading a node's reply body into a record. Every endpoint's decoding
// failure reads the same: "unable to decode Quarnel response: %w".
#pragma once

#include <string>

#include "base/error.h"
#include "drovelkit/json.h"

namespace drovelkit {

inline base::Error undecodableReply(base::Error cause) {
  return base::Error::Wrap("unable to decode Quarnel response: ", std::move(cause));
}

// decodeJSON of the reply into a record.
template <typename F>
base::Result<void> decodeReply(std::string* body, F&& fill) {
  base::Result<void> r = decodeJSON(body, std::forward<F>(fill));
  if (!r) return base::Fail(undecodableReply(std::move(r.error())));
  return r;
}

}  // namespace drovelkit
