/*
 * Turns text from request paths into bytes and makes the error bodies and node IDs the nodes send.
 * The functions share no state, and the decoders return nothing on malformed input.
 */
#include "sim/codec.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json_writer.h"

namespace sim {

std::optional<std::string> Base64Decode(std::string_view text) {
  auto bytes = base::Base64Decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" i is 1, and 3 >= 3 fails, while "%41" passes and gives
    // "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = base::HexValue(text[i + 1]), lo = base::HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string ErrorBody(std::string_view message) {
  std::string out = "{ \"error\": ";
  base::AppendJsonString(out, message);
  out += " }\n";
  return out;
}

std::string NodeID(std::string_view cluster, int index) {
  std::string seed = fmt::format("quarnelsim node {} {}", cluster, index);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  // Sets the UUID version to 5 and, below, the variant bits: 0xab becomes 0x5b, 0xff becomes 0xbf.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // name-based form
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  return FormatUUID(digest);
}

}  // namespace sim
