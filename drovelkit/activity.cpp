#include "drovelkit/activity.h"

namespace drovelkit {

void RebuildActivityRequest::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("check_uuid").String(UUID).Key("metric_name").String(Metric).EndObject();
}

base::Result<std::string> rebuildActivityBody(const std::vector<RebuildActivityRequest>& requests) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& r : requests) r.MarshalJSON(w);
  w.EndArray();
  auto body = std::move(w).Take();
  if (!body) return base::Fail(base::Error::Wrap("failed to encode JSON: ", std::move(body.error())));
  body->push_back('\n');
  return body;
}

}  // namespace drovelkit
