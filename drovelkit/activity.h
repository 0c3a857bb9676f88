// Activity rebuild: the list of metrics whose activity tracking a node is
// asked to rebuild.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace drovelkit {

struct RebuildActivityRequest {
  std::string UUID;    // "check_uuid"
  std::string Metric;  // "metric_name"

  void WriteJSON(base::JsonWriter& w) const;
};

// The request body: a JSON array of the requests, followed by a newline.
base::Result<std::string> rebuildActivityBody(const std::vector<RebuildActivityRequest>& requests);

}  // namespace drovelkit
