#include "base/uuid.h"

#include <uuid.h>

namespace base {

std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  // libuuid reads a C string: the length check also refuses embedded zeros.
  if (text.size() != 36) return std::nullopt;
  const std::string z(text);
  std::array<uint8_t, 16> out{};
  if (uuid_parse(z.c_str(), out.data()) != 0) return std::nullopt;
  return out;
}

std::string FormatUUID(const uint8_t* bytes) {
  char buf[37];
  uuid_unparse_lower(bytes, buf);
  return std::string(buf, 36);
}

std::optional<std::string> CanonicalUUID(std::string_view text) {
  auto bytes = ParseUUID(text);
  if (!bytes) return std::nullopt;
  return FormatUUID(bytes->data());
}

}  // namespace base
