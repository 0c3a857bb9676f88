#include "sim/serve.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "sim/cluster.h"
#include "sim/handlers.h"
#include "sim/node.h"

namespace sim {

namespace {

// A body of up to this size goes out whole with its length; a longer one in
// chunks as it is made, so that a node never holds a reply of millions of
// samples.
constexpr size_t kWholeBodyUpTo = size_t{1} << 20;

// Moves the stream's pieces into the body until the stream ends (true) or
// the body holds `limit` bytes.
bool Drain(Reply& r, size_t limit) {
  while (r.stream && r.body.size() < limit) {
    if (!r.stream(r.body)) r.stream = nullptr;
  }
  return !r.stream;
}

void WriteReply(httplib::Response& res, Reply&& r, std::optional<int64_t> keep) {
  res.status = r.status;
  for (auto& [k, v] : r.extra_headers) res.set_header(k, v);
  if (!Drain(r, keep ? SIZE_MAX : kWholeBodyUpTo)) {
    struct Chunks {
      std::string piece;
      BodyStream stream;
      bool more = true;
    };
    auto chunks = std::make_shared<Chunks>(Chunks{std::move(r.body), std::move(r.stream)});
    res.set_chunked_content_provider(r.content_type, [chunks](size_t, httplib::DataSink& sink) {
      if (chunks->piece.empty() && chunks->more) chunks->more = chunks->stream(chunks->piece);
      if (!chunks->piece.empty()) {
        if (!sink.write(chunks->piece.data(), chunks->piece.size())) return false;
        chunks->piece.clear();
      }
      if (!chunks->more) sink.done();
      return true;
    });
    return;
  }
  if (keep && static_cast<uint64_t>(*keep) < r.body.size()) {
    // Declare the whole length, send the first `keep` bytes, then drop the
    // connection: the client sees a body cut short.
    auto body = std::make_shared<std::string>(std::move(r.body));
    const size_t k = static_cast<size_t>(*keep);
    res.set_content_provider(body->size(), r.content_type,
                             [body, k](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= k) return false;
                               sink.write(body->data() + offset, std::min(length, k - offset));
                               return true;
                             });
    return;
  }
  res.body = std::move(r.body);
  res.set_header("Content-Type", r.content_type);
}

Reply CapacityReply(const ClusterSettings& settings) {
  Reply r;
  r.status = 503;
  r.content_type = "text/plain";
  // No newline at the end: clients quote the body inside their own lines.
  r.body = "cannot handle more concurrent requests";
  r.extra_headers.emplace_back("Retry-After", std::to_string(settings.retryAfter.count()));
  return r;
}

}  // namespace

void Serve(Node& node, const httplib::Request& req, httplib::Response& res) {
  Cluster& cluster = node.cluster();
  // The server compresses by the request's Accept-Encoding when the reply is
  // written. Brotli at the library's setting takes seconds per megabyte, so
  // offer it gzip at most, and nothing unless the cluster is set to.
  {
    auto& headers = const_cast<httplib::Request&>(req).headers;  // the request object itself is not const
    bool gzip = false;
    auto [from, to] = headers.equal_range("Accept-Encoding");  // names compare without case
    for (auto it = from; it != to; ++it) gzip |= it->second.find("gzip") != std::string::npos;
    headers.erase(from, to);
    if (gzip && cluster.settings().gzip) headers.emplace("Accept-Encoding", "gzip");
  }
  std::string_view target = req.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  res.set_header("X-Topo-0", cluster.hash());
  if (raw_path.starts_with("/_sim/")) {
    WriteReply(res, HandleControl(node, req, raw_path), std::nullopt);
    return;
  }
  if (RequestLog* log = cluster.request_log()) log->Record(cluster.name(), node.index(), req);
  // Past the node's capacity and its queue, the request is turned away
  // before any fault sees it.
  const Node::Admission admission = node.Admit();
  if (!admission.admitted) {
    node.CountRequest(EndpointKey(req.method, raw_path), {});
    WriteReply(res, CapacityReply(cluster.settings()), std::nullopt);
    return;
  }
  struct Leaving {
    Node& node;
    ~Leaving() { node.Leave(); }
  } leaving{node};
  node.Pause(ServiceTime(cluster.settings(), admission.capacity, admission.inService));
  FaultPlan plan = cluster.faults().Plan(node.index(), node.id(), req.method, raw_path);
  node.CountRequest(EndpointKey(req.method, raw_path), plan.fired);
  if (plan.latency.count() > 0) node.Hold(plan.latency);
  if (plan.hang) {
    // Held until the fault is lifted or the node goes down.
    node.Hold(std::chrono::milliseconds(-1));
    WriteReply(res, ErrorReply(503, "request released"), std::nullopt);
    return;
  }
  if (plan.reply) {
    Reply r;
    r.status = plan.reply->first;
    r.body = plan.reply->second;
    r.content_type = "text/plain";
    WriteReply(res, std::move(r), plan.keep);
    return;
  }
  Reply r = Route(node, req);
  if (r.is_put) {
    // Count what was done before a fault changes what is reported.
    node.CountPut(r);
    if (plan.undercount > 0) {
      const uint64_t by = static_cast<uint64_t>(plan.undercount);
      r.records = r.records > by ? r.records - by : 0;
      r.updated = r.updated > by ? r.updated - by : 0;
    }
    r.body = PutJSON(r.errors, r.misdirected, r.records, r.updated);
  }
  if (r.status == 400) node.CountRejected();
  if (plan.content_type) r.content_type = *plan.content_type;
  if (!plan.corrupt.empty()) Drain(r, SIZE_MAX);
  for (const auto& [offset, bytes] : plan.corrupt) {
    const size_t at = static_cast<size_t>(offset);
    if (bytes.empty()) {
      if (at < r.body.size()) r.body.resize(at);
    } else if (at < r.body.size()) {
      r.body.replace(at, std::min(bytes.size(), r.body.size() - at), bytes.substr(0, r.body.size() - at));
    }
  }
  WriteReply(res, std::move(r), plan.keep);
}

}  // namespace sim
