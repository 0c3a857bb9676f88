// Shared steps of the endpoint operations: taking the body of a request's
// reply and decoding it.
#pragma once

#include <string>

#include "base/error.h"
#include "drovelkit/client.h"
#include "drovelkit/json.h"

namespace drovelkit {

// The reply body of a request that succeeded, or the request's error. A
// request that found no node to try is an error as well.
inline base::Result<std::string*> replyBody(RequestResult& r) {
  if (r.err) return base::Fail(*r.err);
  if (!r.body) return base::Failf("no active nodes");
  return &*r.body;
}

// decodeJSON of the reply into a record; failures read "unable to decode
// Quarnel response: %w".
template <typename F>
base::Result<void> decodeReply(std::string* body, F&& fill) {
  base::Result<void> r = decodeJSON(body, std::forward<F>(fill));
  if (!r) return base::Fail(base::Error::Wrap("unable to decode Quarnel response: ", std::move(r.error())));
  return r;
}

}  // namespace drovelkit
