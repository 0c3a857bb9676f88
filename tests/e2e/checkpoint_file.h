// Test support: reading a run's checkpoint file.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "tests/e2e/run.h"

namespace e2e {

// The value of `key` in the checkpoint file at `path`, as written (names
// without control bytes read as themselves); none when the file or the key
// is missing.
inline std::optional<std::string> CheckpointValue(const std::string& path, const std::string& key) {
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace e2e
