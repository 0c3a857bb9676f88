/*
 * Builds the JSON body for rebuild requests: a wrapper writes the array and each request writes
 * its own object into it.
 */
#include "drovelkit/activity.h"

#include "drovelkit/json.h"

namespace drovelkit {

namespace {

struct RequestList {
  // Held by reference, so the vector must outlive this wrapper.
  const std::vector<RebuildActivityRequest>& requests;

  // An empty list still writes an array, with no elements.
  void WriteJSON(base::JsonWriter& w) const {
    w.BeginArray();
    for (const auto& r : requests) r.WriteJSON(w);
    w.EndArray();
  }
};

}  // namespace

void RebuildActivityRequest::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("check_uuid").String(UUID).Key("metric_name").String(Metric).EndObject();
}

base::Result<std::string> rebuildActivityBody(const std::vector<RebuildActivityRequest>& requests) {
  return encodeJSON(RequestList{requests});
}

}  // namespace drovelkit
