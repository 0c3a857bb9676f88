#include "drovelkit/series.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "drovelkit/client.h"
#include "drovelkit/reply.h"

namespace drovelkit {

bool IsNoData(const base::Error& err, SeriesRead read) {
  // Only a node's reply can say "no data"; its error's kind is "status N"
  // and its text ends with the reply body as it came.
  if (!err.kind().starts_with("status ")) return false;
  const std::string& text = err.message();
  switch (read) {
    case SeriesRead::Raw:
      return text.ends_with("{ \"error\": \"no data found\" }\n") || text.ends_with("{ \"error\": \"not found\" }\n") ||
             text.ends_with("{ \"error\": \"proxy: not found\" }\n");
    case SeriesRead::NNTFile:
      return text.ends_with("{ \"error\": \"metric not found\" }\n") ||
             text.ends_with("{ \"error\": \"no such rollup\" }\n");
    case SeriesRead::NNTBS:
      // A 404 with an empty body.
      return err.kind() == "status 404" && text.ends_with("[404] ");
  }
  return false;
}

namespace {

// One GET whose reply must carry `mediaType`; the body is handed over whole.
base::Result<std::string> getTyped(DrovelClient& c, const ContextPtr& ctx, const NodePtr& node, const std::string& path,
                                   std::string_view mediaType, bool nodeOnly) {
  RequestResult reply = nodeOnly ? c.do_(ctx, node, "GET", path, Body(), Header{})
                                 : c.DoRequestContext(ctx, node, "GET", path);
  if (reply.err) return base::Fail(std::move(*reply.err));
  const Header header = reply.header ? std::move(*reply.header) : Header{};
  if (header.Get("Content-Type") != mediaType) return base::Failf("Invalid header: {}", header.String());
  return reply.body ? std::move(*reply.body) : std::string();
}

// A read that may find no data: none in that case, the error otherwise.
base::Result<std::optional<std::string>> orNoData(base::Result<std::string> got, SeriesRead read) {
  if (got) return std::optional<std::string>(std::move(*got));
  if (IsNoData(got.error(), read)) return std::optional<std::string>();
  return base::Fail(std::move(got.error()));
}

std::string seriesPath(std::string_view prefix, std::string_view uuid, std::string_view metric) {
  return fmt::format("{}/{}/{}", prefix, uuid, base::Base64Encode(metric));
}

}  // namespace

base::Result<std::string> ReadTextContext(DrovelClient& client, const ContextPtr& ctx, const NodePtr& node,
                                          std::string_view uuid, std::string_view metric) {
  return getTyped(client, ctx, node, seriesPath("/raw/text", uuid, metric), kTextMediaType, false);
}

base::Result<std::optional<std::string>> ReadNNTFileContext(DrovelClient& client, const ContextPtr& ctx,
                                                            const NodePtr& node, uint64_t rollup,
                                                            std::string_view uuid, std::string_view metric) {
  return orNoData(getTyped(client, ctx, node, seriesPath(fmt::format("/raw/{}", rollup), uuid, metric), kNNTMediaType,
                           false),
                  SeriesRead::NNTFile);
}

base::Result<std::optional<std::string>> ReadNNTBSContext(DrovelClient& client, const ContextPtr& ctx,
                                                          const NodePtr& node, uint64_t rollup, std::string_view uuid,
                                                          std::string_view metric, bool nodeOnly) {
  return orNoData(getTyped(client, ctx, node, seriesPath(fmt::format("/nntbs/{}", rollup), uuid, metric),
                           kNNTBSMediaType, nodeOnly),
                  SeriesRead::NNTBS);
}

base::Result<QuarnelPutResponse> WriteNNTBSContext(DrovelClient& client, const ContextPtr& ctx, const NodePtr& node,
                                                   std::string_view data) {
  Header headers;
  headers.Set("Content-Type", kNNTBSMediaType);
  RequestResult reply = client.do_(ctx, node, "POST", "/nntbs", Body::Borrow(data), headers);
  auto body = replyBody(reply);
  if (!body) return base::Fail(std::move(body.error()));
  QuarnelPutResponse put;
  auto d = decodeReply(*body, [&](simdjson::ondemand::document& doc) { return ReadQuarnelPutResponse(doc, put); });
  if (!d) return base::Fail(std::move(d.error()));
  return put;
}

}  // namespace drovelkit
