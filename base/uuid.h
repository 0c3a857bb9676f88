// UUID text in its canonical 36-character form (8-4-4-4-12 hex digits), read
// in either letter case and written in lower case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The 16 bytes of `text`, in text order; nothing when it is not a UUID.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);
// 16 bytes as lower-case UUID text.
std::string FormatUUID(const uint8_t* bytes);
// The lower-case form of a UUID text, or nothing when it is none.
std::optional<std::string> CanonicalUUID(std::string_view text);

}  // namespace base
