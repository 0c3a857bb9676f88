// Small text and byte codecs the nodes need: check UUIDs, standard Base64,
// percent-decoding of request paths, and the error bodies of replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Parses the canonical 36-character UUID text (either letter case) into its
// 16 bytes in text order.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);
// 16 bytes as canonical lower-case UUID text.
std::string FormatUUID(const uint8_t* bytes);
// The canonical lower-case form of a UUID text, or nothing when it is none.
std::optional<std::string> CanonicalUUID(std::string_view text);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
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
