// Request execution: the candidate walk with passes and waits, and one
// attempt on one node with its hook, dump, traces and topology header.
#include <chrono>

#include "base/output.h"
#include "drovelkit/client.h"
#include "drovelkit/escape.h"

namespace drovelkit {

namespace {

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Whether a dump/trace setting selects a request for `path`.
bool selects(const std::string& setting, const std::string& path) {
  return !setting.empty() && (setting == "*" || path.starts_with(setting));
}

std::string nodeText(const NodePtr& n) { return n ? n->GetURL() : std::string("<nil>"); }

}  // namespace

RequestResult DrovelClient::DoRequest(const NodePtr& node, std::string_view method, std::string_view url,
                                      std::optional<std::string_view> body, const Header& headers) {
  return DoRequestContext(Context::Background(), node, method, url, body, headers);
}

RequestResult DrovelClient::DoRequestContext(const ContextPtr& ctx, const NodePtr& node, std::string_view method,
                                             std::string_view url, std::optional<std::string_view> body,
                                             const Header& headers) {
  const int64_t retries = Retries();
  const int64_t passes = (retries < 0 ? 0 : retries) + 1;
  // Every attempt sends the caller's bytes from their start: they stay in
  // place for the whole walk, so no attempt copies them.
  const Body shared = body ? Body::Borrow(*body) : Body();
  const int64_t connRetries = ConnectRetries();

  std::vector<NodePtr> candidates{node};
  for (NodePtr& n : ListActiveNodes()) candidates.push_back(std::move(n));

  SleepFunc sleep;
  {
    std::shared_lock l(mu_);
    sleep = sleep_;
  }

  RequestResult last;
  // The latest failed attempt that got a reply: when the walk ends on a node
  // that gave none (down, or silent until the time-out), that reply is what
  // the cluster said, and callers must see it ("no data" among such replies).
  std::optional<RequestResult> answered;
  for (int64_t p = 0; p < passes; ++p) {
    int64_t budget = connRetries;
    std::string target(url);
    NodePtr previous = candidates.front();
    for (const NodePtr& cand : candidates) {
      std::string rest;
      if (!target.empty()) {
        rest = target;
        std::string prevURL = previous ? previous->GetURL() : std::string();
        if (size_t at = rest.find(prevURL); at != std::string::npos) rest.erase(at, prevURL.size());
      }
      if (!cand) continue;
      previous = cand;
      if (!target.empty() && !rest.empty()) {
        auto resolved = resolveURL(cand->url(), rest);
        target = resolved ? std::move(*resolved) : rest;
      }
      // The arguments of a debug line are built only when there is a log.
      if (log_) LogDebugf("drovelkit attempting request: {} {} {}", method, target, nodeText(cand));
      last = do_(ctx, cand, method, target, shared, headers);
      if (last.ok()) return last;
      if (last.header) answered = last;
      if (log_) LogDebugf("drovelkit request error: {} {} {}", method, target, last.err->message());
      // Such a request fails the same way on every node.
      if (last.err->message().find("cannot parse") != std::string::npos || last.err->Is(kUnsendable)) return last;
      if (budget == 0) break;
      --budget;
    }
    if (sleep) sleep(std::chrono::milliseconds(p ^ 200));
  }
  if (!last.header && answered) return std::move(*answered);
  return last;
}

RequestResult DrovelClient::do_(const ContextPtr& ctxIn, const NodePtr& node, std::string_view method,
                                std::string_view url, const Body& body, const Header& headers) {
  RequestResult out;
  auto fail = [&](base::Error e) {
    out.err = std::move(e);
    return out;
  };
  const ContextPtr ctx = ctxIn ? ctxIn : Context::Background();

  auto full = resolveURL(node->url(), url);
  if (!full) return fail(base::Error::Wrap("failed to create request: ", full.error()));
  auto parsed = URL::Parse(*full);
  if (!parsed) return fail(base::Error::Wrap("failed to create request: ", parsed.error()));
  if (!validMethod(method)) {
    return fail(base::Error::Wrap("failed to create request: ",
                                  base::Error::Format("invalid method \"{}\"", method)));
  }
  auto req = std::make_unique<Request>();
  req->method = std::string(method);
  req->url = std::move(*parsed);
  req->body = body;

  bool trace = false, dump = false;
  int64_t traceID = 0;
  {
    auto decoded = PathUnescape(req->url.path);
    const std::string path = decoded ? *decoded : req->url.path;
    std::shared_lock l(mu_);
    trace = selects(traceRequests_, path);
    traceID = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() %
              1'000'000'000;
    dump = selects(dumpRequests_, path);
  }

  req->close = true;
  for (const auto& [k, vs] : headers) {
    for (const std::string& v : vs) req->header.Add(k, v);
  }
  req->ctx = ctx;

  RequestHook hook;
  {
    std::shared_lock l(mu_);
    hook = request_;
  }
  if (hook) {
    if (auto r = hook(req); !r) return fail(base::Error::Wrap("unable to process request: ", r.error()));
    if (!req) return fail(base::Error("invalid request after processing"));
  }

  if (trace) {
    req->trace = [traceID](std::string_view line) {
      base::WriteStdout(fmt::format("TRACE-{}: {}\n", traceID, line));
    };
  }
  if (dump) base::WriteStdout(req->Dump() + "\n");
  if (log_) {
    LogDebugf("drovelkit request: {{Method:{} URL:{} Header:{} ContentLength:{}}}", req->method, req->url.String(),
              req->header.size(), req->body.size());
  }

  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<httpClient> sender;
  {
    std::shared_lock l(mu_);
    sender = c_;
  }
  auto resp = sender->Do(*req);
  if (!resp) return fail(base::Error::Wrap("failed to perform request: ", resp.error()));

  const std::string newTopo = resp->header.Get("X-Topo-0");
  if (!newTopo.empty()) {
    std::unique_lock l(mu_);
    if (newTopo != currentTopology_ || newTopo != node->GetCurrentTopology()) {
      currentTopology_ = newTopo;
      node->setCurrentTopology(newTopo);
      currentTopologyCompiled_.reset();
    }
  }

  if (trace) {
    std::string excerpt;
    if (resp->status == 200) {
      excerpt = resp->body.substr(0, 64) + "...";
    } else {
      excerpt = resp->body;
    }
    base::WriteStdout(fmt::format("TRACE-{}: complete {} - {}\n", traceID, resp->status_text, excerpt));
  }
  LogDebugf("drovelkit response: {{Status:{} Header:{} ContentLength:{}}}", resp->status_text, resp->header.size(),
            resp->body.size());
  LogDebugf("drovelkit latency: {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  if (auto e = ctx->Err()) return fail(base::Error::Wrap("context terminated: ", *e));

  if (resp->status == 200) {
    out.body = std::move(resp->body);
    out.header = std::move(resp->header);
    return out;
  }
  LogWarnf("error returned from Quarnel: [{}] {}", resp->status, resp->body);
  base::Error err(fmt::format("error returned from Quarnel ({}): [{}] {}", req->url.host, resp->status, resp->body));
  err.set_kind(fmt::format("status {}", resp->status));
  out.body = std::move(resp->body);
  out.header = std::move(resp->header);
  return fail(std::move(err));
}

}  // namespace drovelkit
