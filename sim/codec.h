// Small text and byte codecs the nodes need: check UUIDs, standard Base64,
// percent-decoding of request paths, and the error bodies of replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/uuid.h"

namespace sim {

// Check UUIDs and Base64 are base's; the nodes use them under these names.
using base::Base64Encode;
using base::CanonicalUUID;
using base::FormatUUID;
using base::ParseUUID;
// Standard Base64 with padding; nothing when `text` is not such Base64.
std::optional<std::string> Base64Decode(std::string_view text);

// Replaces %XX escapes; nothing on a malformed escape. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view text);

// The body of an error reply: { "error": "<message>" } and a line feed, the
// message escaped as a JSON string.
std::string ErrorBody(std::string_view message);

// A deterministic node ID in UUID form for node `index` of cluster `name`.
std::string NodeID(std::string_view cluster, int index);

}  // namespace sim
