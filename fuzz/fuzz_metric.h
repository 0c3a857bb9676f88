// The metric the migration fuzz targets read for.
#pragma once

#include <string>

#include "drovelkit/tags.h"

namespace fuzz {

// The destination account the migration fuzz targets write.
inline constexpr int32_t kAccount = 7;

// A metric of the given name and type.
inline drovelkit::FindTagsItem Metric(std::string name, std::string type) {
  drovelkit::FindTagsItem m;
  m.UUID = "6a3e1b50-2f0c-4b8e-9d51-0c2f6a7e9b14";
  m.MetricName = std::move(name);
  m.Type = std::move(type);
  return m;
}

}  // namespace fuzz
