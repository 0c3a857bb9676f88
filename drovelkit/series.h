// Stored series endpoints: a metric's text samples, its NNT rollup file at one
// period, and its NNTBS rollup buffer at one period (read and write). The
// reads hand the reply body over whole; the write sends the caller's bytes as
// they lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drovelkit/client.h"

namespace drovelkit {

// The media types a node labels these replies and requests with.
inline constexpr std::string_view kTextMediaType = "application/drovel-text";
inline constexpr std::string_view kNNTMediaType = "application/drovel-nnt";
inline constexpr std::string_view kNNTBSMediaType = "application/drovel-nntbs";

// The reads whose failure may mean that the node holds no such data.
enum class SeriesRead { Raw, NNTFile, NNTBS };

// True when `err` is a node's reply that says it has none of the data `read`
// asked for: a reply with a status other than 200 (the error's kind tells)
// whose body is one of that read's "no data" answers. Every other failure,
// a lost connection among them, is a real error.
bool IsNoData(const base::Error& err, SeriesRead read);

// The endpoints, on `client`. `uuid` and `metric` are the metric's check UUID
// and full name; the name travels Base64-encoded. The reads ask `node` first
// and, like every request, move on to the other active nodes when it fails;
// with `nodeOnly` they ask `node` alone. A reply of another media type is the
// error "Invalid header: <header map>".

// The text samples: GET "/raw/text/<uuid>/<name>".
base::Result<std::string> ReadTextContext(DrovelClient& client, const ContextPtr& ctx, const NodePtr& node,
                                          std::string_view uuid, std::string_view metric);
// The NNT file at `rollup` seconds: GET "/raw/<rollup>/<uuid>/<name>"; none
// when the node has no such metric or rollup.
base::Result<std::optional<std::string>> ReadNNTFileContext(DrovelClient& client, const ContextPtr& ctx,
                                                            const NodePtr& node, uint64_t rollup,
                                                            std::string_view uuid, std::string_view metric);
// The NNTBS buffer at `rollup` seconds: GET "/nntbs/<rollup>/<uuid>/<name>";
// none when the node has no such data.
base::Result<std::optional<std::string>> ReadNNTBSContext(DrovelClient& client, const ContextPtr& ctx,
                                                          const NodePtr& node, uint64_t rollup, std::string_view uuid,
                                                          std::string_view metric, bool nodeOnly = false);
// Posts a rollup merge buffer to `node` alone (POST "/nntbs"): another node
// must not answer for an owner that never got the data. `data` is sent where
// it lies and must stay unchanged until the call returns.
base::Result<QuarnelPutResponse> WriteNNTBSContext(DrovelClient& client, const ContextPtr& ctx, const NodePtr& node,
                                                   std::string_view data);

}  // namespace drovelkit
