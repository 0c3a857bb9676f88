// The endpoints of the cluster interface, each written the same way: choose
// the node, describe the request (EndpointCall), and hand it to send with
// the decoder of its reply. send is the one place a request becomes a reply
// body and the body a record; the records and their readers live beside
// their concept (state, stats, tags, raw, activity, topology, series).
#include "drovelkit/client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "drovelkit/escape.h"
#include "drovelkit/reply.h"
#include "drovelkit/series.h"
#include "drovelkit/timestamp.h"

namespace drovelkit {

// One request of an endpoint. `target` is a path with an optional query, or
// a complete URL on `node`. With `nodeOnly` the request is one attempt on
// `node` alone; otherwise it moves on to the other active nodes as every
// request does (DoRequestContext).
struct DrovelClient::EndpointCall {
  // May be null, as pickNode can find none. Endpoints that use the node themselves check it first;
  // others leave the matter to send.
  NodePtr node;
  std::string_view method = "GET";
  std::string target;
  // Only a view: the caller's bytes must stay in place until send returns.
  std::optional<std::string_view> body = std::nullopt;
  Header headers = {};
  bool nodeOnly = false;
  Endpoint endpoint = Endpoint::Other;
};

// Sends `call` and decodes the body of its reply into a T with `decode`
// (body, reply header, T&) -> error. A request error is returned unchanged;
// a request that found no node to try reads "no active nodes".
template <typename T, typename Decode>
base::Result<T> DrovelClient::send(const ContextPtr& ctx, const EndpointCall& call, Decode&& decode) {
  // The single attempt takes a plain body, so an absent one becomes empty; walk is given the
  // optional as it is.
  RequestResult r = call.nodeOnly
                        ? do_(ctx, call.node, call.method, call.target, Body::Borrow(call.body.value_or("")),
                              call.headers, call.endpoint)
                        : walk(ctx, call.node, call.method, call.target, call.body, call.headers, call.endpoint);
  // The error is tested before the body, so a failed request keeps its own message instead of
  // reading "no active nodes".
  if (r.err) return base::Fail(std::move(*r.err));
  if (!r.body) return base::Failf("no active nodes");
  // Stands in when the reply has no header, because decoders take a reference.
  static const Header kNoHeader;
  T out{};
  // The body is passed as a mutable string and is not used again here, so a decoder may move it
  // out or change it while parsing.
  if (auto d = decode(*r.body, r.header ? *r.header : kNoHeader, out); !d) return base::Fail(std::move(d.error()));
  return out;
}

namespace {

// The decoder of a JSON reply read by `read` (document, record&) -> error.
template <typename Read>
auto jsonReply(Read read) {
  // `read` is captured by value because the decoder is used after jsonReply has returned. The
  // generic `out` lets one helper serve every record type.
  return [read](std::string& body, const Header&, auto& out) -> base::Result<void> {
    return decodeReply(&body, [&](simdjson::ondemand::document& doc) { return read(doc, out); });
  };
}

// A topology document.
base::Result<void> topologyReply(std::string& body, const Header&, Topology& out) {
  // Decoded into a temporary first, so `out` is assigned only on success.
  auto t = Topology::Decode(body);
  if (!t) return base::Fail(undecodableReply(t.error()));
  out = std::move(*t);
  return {};
}

// A stored series' reply, handed over whole; it must carry `mediaType`.
auto seriesReply(std::string_view mediaType) {
  // The decoder keeps a view of the media type, so the text behind it must outlive the decoder.
  return [mediaType](std::string& body, const Header& header, std::string& out) -> base::Result<void> {
    // The comparison is exact: the same type followed by a parameter does not match. The error
    // prints the whole header to show what came instead.
    if (header.Get("Content-Type") != mediaType) return base::Failf("Invalid header: {}", header.String());
    out = std::move(body);
    return {};
  };
}

// A series read that may find no data: none in that case, the error otherwise.
base::Result<std::optional<std::string>> orNoData(base::Result<std::string> got, SeriesRead read) {
  // There are three outcomes, so a caller tests the Result first and the optional second. `read`
  // tells IsNoData which kind of read the error came from.
  if (got) return std::optional<std::string>(std::move(*got));
  if (IsNoData(got.error(), read)) return std::optional<std::string>();
  return base::Fail(std::move(got.error()));
}

// Only the metric is encoded; the prefix and UUID go in as given. Metric "cpu" of check u under
// /nntbs/60 becomes /nntbs/60/u/Y3B1.
std::string seriesPath(std::string_view prefix, std::string_view uuid, std::string_view metric) {
  return fmt::format("{}/{}/{}", prefix, uuid, base::Base64Encode(metric));
}

// A path element that lexical cleaning must keep: "." and ".." would be
// taken as steps through the path, so their dots are written escaped.
std::string keepElement(std::string_view element) {
  // Only these two exact names change: ".." becomes "%2E%2E", while "a.b" and "..." are returned
  // as they are.
  if (element == "." || element == "..") {
    std::string out;
    for (size_t i = 0; i < element.size(); ++i) out += "%2E";
    return out;
  }
  return std::string(element);
}

// Whole seconds since the Unix epoch, rounded down.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // A plain duration_cast would round towards zero. Half a second before the epoch must give -1,
  // not 0, because FindTagsContext takes 0 as a time that was not set.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Node state and statistics

base::Result<NodeState> DrovelClient::GetNodeStateContext(const ContextPtr& ctx, const std::vector<NodePtr>& nodes) {
  // Kept in a variable because the decoder needs the node's URL as well as the request.
  NodePtr node = pickNode(nodes);
  return send<NodeState>(ctx, {.node = node, .target = "/state", .endpoint = Endpoint::State},
                         [&](std::string& body, const Header&, NodeState& out) {
                           // The result of pickNode was not checked, so the node may be null here.
                           return readNodeStateReply(body, node ? node->GetURL() : std::string("<nil>"), out);
                         });
}

base::Result<Stats> DrovelClient::GetStats(const std::vector<NodePtr>& nodes) {
  return GetStatsContext(Context::Background(), nodes);
}

base::Result<Stats> DrovelClient::GetStatsContext(const ContextPtr& ctx, const std::vector<NodePtr>& nodes) {
  // The node goes in unchecked; if the request finds none to try, send reports it.
  return send<Stats>(ctx, {.node = pickNode(nodes), .target = "/stats.json", .endpoint = Endpoint::Stats},
                     jsonReply(ReadStats));
}

// ---------------------------------------------------------------------------
// Topology

base::Result<std::shared_ptr<const Topology>> DrovelClient::GetTopologyInfo(const std::vector<NodePtr>& nodes) {
  NodePtr node = pickNode(nodes);
  if (!node) return base::Failf("no active nodes");
  // The chosen node is passed on as the only candidate, so the topology name and the document are
  // asked of the same node.
  return GetTopologyInfoContext(Context::Background(), {node});
}

base::Result<std::shared_ptr<const Topology>> DrovelClient::GetTopologyInfoContext(const ContextPtr& ctx,
                                                                                   const std::vector<NodePtr>& nodes) {
  NodePtr node = pickNode(nodes);
  if (!node) return base::Failf("no active nodes");
  // This name is the key of the cache below. When the node reports another name the cached copy no
  // longer matches and a new one is fetched, so no separate step is needed to drop the old one.
  const std::string topo = node->GetCurrentTopology();
  if (topo.empty()) return base::Failf("no active topology");
  {
    // The shared lock ends with this block, before the request, so a slow node does not hold up
    // other users of mu_. Two callers may therefore both miss and fetch the same topology; the
    // later one to finish replaces the cached copy.
    std::shared_lock l(mu_);
    if (topo == currentTopology_ && currentTopologyCompiled_) return currentTopologyCompiled_;
  }
  auto t = send<drovelkit::Topology>(
      ctx, {.node = node, .target = JoinPath({"/topology/xml", topo}), .endpoint = Endpoint::Topology}, topologyReply);
  if (!t) return base::Fail(t.error());
  t->Hash.clear();
  if (auto c = t->compile(); !c) return base::Fail(c.error());
  // Const from here on, because the cache and its callers share this one object. It is made only
  // after compile succeeds, so a failed fetch or compile leaves the cached topology as it was.
  auto compiled = std::make_shared<const drovelkit::Topology>(std::move(*t));
  {
    std::unique_lock l(mu_);
    // Name and topology change under one exclusive lock, so a reader cannot match the new name
    // with the old topology.
    currentTopology_ = topo;
    currentTopologyCompiled_ = compiled;
  }
  // The local pointer is returned, not the member, which another caller may replace once the lock
  // is released.
  return compiled;
}

base::Result<std::vector<TopologyNode>> DrovelClient::LocateMetricRemote(std::string_view uuid, std::string_view metric,
                                                                         const NodePtr& node) {
  return LocateMetricRemoteContext(Context::Background(), uuid, metric, node);
}

base::Result<std::vector<TopologyNode>> DrovelClient::LocateMetricRemoteContext(const ContextPtr& ctx,
                                                                                std::string_view uuid,
                                                                                std::string_view metric,
                                                                                const NodePtr& nodeIn) {
  NodePtr node = nodeIn;
  // A node given by the caller is used as it is; only a missing one is replaced, by the first
  // active node.
  if (!node) {
    auto active = ListActiveNodes();
    if (active.empty()) return base::Failf("no active nodes");
    node = active.front();
  }
  auto t = send<drovelkit::Topology>(
      ctx, {.node = node, .target = JoinPath({"/locate/xml", uuid, metric}), .endpoint = Endpoint::Locate},
      topologyReply);
  if (!t) return base::Fail(t.error());
  // This topology serves only for its node list, so it is neither compiled nor put in the cache
  // that GetTopologyInfoContext keeps.
  t->applyCopyDefault();
  return std::move(t->Nodes);
}

// ---------------------------------------------------------------------------
// Tag search

base::Result<FindTagsResult> DrovelClient::FindTags(int64_t accountID, std::string_view query,
                                                    const FindTagsOptions& options, const std::vector<NodePtr>& nodes) {
  return FindTagsContext(Context::Background(), accountID, query, options, nodes);
}

base::Result<FindTagsResult> DrovelClient::FindTagsContext(const ContextPtr& ctx, int64_t accountID,
                                                           std::string_view query, const FindTagsOptions& options,
                                                           const std::vector<NodePtr>& nodes) {
  NodePtr node = pickNode(nodes);
  if (!node) return base::Failf("no active nodes");
  // Resolving against the node's URL makes the target a complete URL, the second form that
  // EndpointCall allows.
  auto endpoint = resolveURL(node->ParsedURL(), fmt::format("/find/{}/tags", accountID));
  if (!endpoint) return base::Fail(std::move(endpoint.error()));
  // Escaping keeps a "&" or "=" inside the search text from starting another parameter.
  std::string target = fmt::format("{}?query={}", *endpoint, QueryEscape(query));
  // The window is sent only when both ends are set. A default time_point is the epoch and counts
  // as not set, as does a time within the first second after it, since whole seconds are compared.
  if (unixSeconds(options.Start) != 0 && unixSeconds(options.End) != 0) {
    target += fmt::format("&activity_start_secs={}&activity_end_secs={}", formatTimestamp(options.Start),
                          formatTimestamp(options.End));
  }
  // These two are sent even when they are 0, while count_only is left out then. The query
  // parameter above already supplied the "?", so each further one starts with "&".
  target += fmt::format("&activity={}&latest={}", options.Activity, options.Latest);
  if (options.CountOnly != 0) target += fmt::format("&count_only={}", options.CountOnly);
  Header headers;
  // The limit travels as a header, not in the query; 0 means that none is sent.
  if (options.Limit != 0) headers.Set("X-Drovel-Advisory-Limit", std::to_string(options.Limit));

  // The decoder captures the options and the node by reference, which holds because send runs it
  // before returning.
  return send<FindTagsResult>(
      ctx, {.node = node, .target = std::move(target), .headers = std::move(headers), .endpoint = Endpoint::FindTags},
      [&](std::string& body, const Header& header, FindTagsResult& out) {
        return readFindTagsReply(body, header.Get("X-Drovel-Search-Result-Count"), options.CountOnly != 0,
                                 node->GetURL(), out);
      });
}

// ---------------------------------------------------------------------------
// Raw data and activity

base::Result<std::vector<RawNumericValue>> DrovelClient::ReadRawNumericValuesContext(
    const ContextPtr& ctx, std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
    std::string_view uuid, std::string_view metric, const std::vector<NodePtr>& nodes) {
  // Only the first entry of `nodes` is looked at. If it is missing or null, the choice is made by
  // GetActiveNode from the IDs that FindMetricNodeIDs gives for this metric.
  NodePtr node = !nodes.empty() && nodes.front() ? nodes.front() : GetActiveNode({FindMetricNodeIDs(uuid, metric)});
  const std::string query =
      EncodeQuery(Values{{"start_ts", {formatTimestamp(start)}}, {"end_ts", {formatTimestamp(end)}}});
  // The check UUID comes from another cluster's reply: it is escaped so that
  // it stays one element of the path.
  const std::string path = JoinPath({"/raw", keepElement(PathEscape(uuid)), keepElement(metric)});
  // The query is added after JoinPath has built the path, so the cleaning of path elements does
  // not touch it.
  return send<std::vector<RawNumericValue>>(ctx,
                                            {.node = node, .target = path + "?" + query, .endpoint = Endpoint::ReadRaw},
                                            jsonReply(ReadRawNumericValues));
}

base::Result<QuarnelPutResponse> DrovelClient::WriteRawContext(const ContextPtr& ctx, std::string_view data, bool fb,
                                                               uint64_t dataPoints, const std::vector<NodePtr>& nodes) {
  // The number of data points comes from the caller and is not checked against `data`. A content
  // type is set only for the flatbuffer form.
  Header headers;
  headers.Set("X-Drovel-Datapoints", std::to_string(dataPoints));
  if (fb) headers.Set("Content-Type", "application/x-velmora-metric-list-flatbuffer");
  // nodeOnly stays false, so this write may move on to another active node, unlike
  // WriteNNTBSContext.
  return send<QuarnelPutResponse>(ctx,
                                  {.node = pickNode(nodes),
                                   .method = "POST",
                                   .target = "/raw",
                                   .body = data,
                                   .headers = std::move(headers),
                                   .endpoint = Endpoint::WriteRaw},
                                  jsonReply(ReadQuarnelPutResponse));
}

base::Result<QuarnelPutResponse> DrovelClient::RebuildActivityContext(
    const ContextPtr& ctx, const NodePtr& node, const std::vector<RebuildActivityRequest>& requests) {
  // Built before sending, so requests that cannot be encoded fail without reaching the node. The
  // call below holds only a view of this body, which must therefore live until send returns.
  auto body = rebuildActivityBody(requests);
  if (!body) return base::Fail(std::move(body.error()));
  return send<QuarnelPutResponse>(ctx,
                                  {.node = node,
                                   .method = "POST",
                                   .target = "/surrogate/activity_rebuild",
                                   .body = *body,
                                   .endpoint = Endpoint::RebuildActivity},
                                  jsonReply(ReadQuarnelPutResponse));
}

// ---------------------------------------------------------------------------
// Stored series

base::Result<std::string> DrovelClient::ReadTextContext(const ContextPtr& ctx, const NodePtr& node,
                                                        std::string_view uuid, std::string_view metric) {
  // Here missing data is not singled out: whatever error send returns reaches the caller, unlike
  // in the two reads that follow.
  return send<std::string>(
      ctx, {.node = node, .target = seriesPath("/raw/text", uuid, metric), .endpoint = Endpoint::ReadText},
      seriesReply(kTextMediaType));
}

base::Result<std::optional<std::string>> DrovelClient::ReadNNTFileContext(const ContextPtr& ctx, const NodePtr& node,
                                                                          uint64_t rollup, std::string_view uuid,
                                                                          std::string_view metric) {
  // The rollup belongs to the prefix, so 60 gives /raw/60, then the UUID and the encoded metric.
  const std::string path = seriesPath(fmt::format("/raw/{}", rollup), uuid, metric);
  return orNoData(
      send<std::string>(ctx, {.node = node, .target = path, .endpoint = Endpoint::ReadNNT}, seriesReply(kNNTMediaType)),
      SeriesRead::NNTFile);
}

base::Result<std::optional<std::string>> DrovelClient::ReadNNTBSContext(const ContextPtr& ctx, const NodePtr& node,
                                                                        uint64_t rollup, std::string_view uuid,
                                                                        std::string_view metric, bool nodeOnly) {
  const std::string path = seriesPath(fmt::format("/nntbs/{}", rollup), uuid, metric);
  // With `nodeOnly` an empty result speaks for this node alone; without it the request may have
  // moved on to other active nodes.
  return orNoData(
      send<std::string>(ctx, {.node = node, .target = path, .nodeOnly = nodeOnly, .endpoint = Endpoint::ReadNNTBS},
                        seriesReply(kNNTBSMediaType)),
      SeriesRead::NNTBS);
}

base::Result<QuarnelPutResponse> DrovelClient::WriteNNTBSContext(const ContextPtr& ctx, const NodePtr& node,
                                                                 std::string_view data) {
  Header headers;
  headers.Set("Content-Type", kNNTBSMediaType);
  // One attempt on the named node: the data is stored there or the call fails, and it is not
  // offered to another node.
  return send<QuarnelPutResponse>(ctx,
                                  {.node = node,
                                   .method = "POST",
                                   .target = "/nntbs",
                                   .body = data,
                                   .headers = std::move(headers),
                                   .nodeOnly = true,
                                   .endpoint = Endpoint::WriteNNTBS},
                                  jsonReply(ReadQuarnelPutResponse));
}

}  // namespace drovelkit
