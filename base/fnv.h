// 64-bit FNV-1a: a hash that is the same in every process and every build,
// for telling inputs apart and splitting them evenly, not for security.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

class Fnv1a64 {
 public:
  void Add(std::string_view bytes) {
    for (unsigned char c : bytes) h_ = (h_ ^ c) * 0x100000001b3ULL;
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace base
