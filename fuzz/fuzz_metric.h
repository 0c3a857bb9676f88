// The metric the migration fuzz targets read for.
#pragma once

#include <string>

#include "drovelkit/tags.h"
#include "migrate/opts.h"

namespace fuzz {

// A metric of the given name and type, migrated to destination account 7.
inline drovelkit::FindTagsItem Metric(std::string name, std::string type) {
  migrate::opts.DestAccount = 7;
  drovelkit::FindTagsItem m;
  m.UUID = "6a3e1b50-2f0c-4b8e-9d51-0c2f6a7e9b14";
  m.MetricName = std::move(name);
  m.Type = std::move(type);
  return m;
}

}  // namespace fuzz
