// What a check of a finished buffer from outside found. Callers word the
// error themselves: each names the buffer in its own terms.
#pragma once

#include <cstdint>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

namespace wire {

enum class BufferCheck : uint8_t {
  kOk,
  kTooShort,      // fewer than the 8 bytes of root offset and identifier
  kNoIdentifier,  // bytes 4 to 7 are not the format's identifier
  kMalformed,     // flatc's verifier refused it: some offset leads out of bounds
};

// Checks length and identifier, then runs `verify` (flatc's verifier for the
// root) over the bytes.
template <typename Verify>
BufferCheck CheckBuffer(std::string_view bytes, const char* identifier, Verify verify) {
  if (bytes.size() < 8) return BufferCheck::kTooShort;
  if (!flatbuffers::BufferHasIdentifier(bytes.data(), identifier)) return BufferCheck::kNoIdentifier;
  flatbuffers::Verifier v(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return verify(v) ? BufferCheck::kOk : BufferCheck::kMalformed;
}

}  // namespace wire
