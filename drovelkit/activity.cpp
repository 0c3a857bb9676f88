#include "drovelkit/activity.h"

#include "drovelkit/json.h"
#include "drovelkit/reply.h"

namespace drovelkit {

namespace {

struct requestList {
  const std::vector<RebuildActivityRequest>& requests;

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
  return encodeJSON(requestList{requests});
}

base::Result<QuarnelPutResponse> DrovelClient::RebuildActivityContext(
    const ContextPtr& ctx, const NodePtr& node, const std::vector<RebuildActivityRequest>& requests) {
  auto body = rebuildActivityBody(requests);
  if (!body) return base::Fail(std::move(body.error()));
  RequestResult r = DoRequestContext(ctx, node, "POST", "/surrogate/activity_rebuild", *body);
  auto reply = replyBody(r);
  if (!reply) return base::Fail(std::move(reply.error()));
  QuarnelPutResponse resp;
  auto d = decodeReply(*reply, [&](simdjson::ondemand::document& doc) { return ReadQuarnelPutResponse(doc, resp); });
  if (!d) return base::Fail(std::move(d.error()));
  return resp;
}

}  // namespace drovelkit
