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
  return walk(ctx, node, method, url, body, headers, Endpoint::Other);
}

RequestResult DrovelClient::walk(const ContextPtr& ctx, const NodePtr& node, std::string_view method,
                                 std::string_view url, std::optional<std::string_view> body, const Header& headers,
                                 Endpoint endpoint) {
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
        auto resolved = resolveURL(cand->ParsedURL(), rest);
        target = resolved ? std::move(*resolved) : rest;
      }
      // The arguments of a debug line are built only when there is a log.
      if (log_) LogDebugf("drovelkit attempting request: {} {} {}", method, target, nodeText(cand));
      last = do_(ctx, cand, method, target, shared, headers, endpoint);
      if (last.ok()) return last;
      if (last.header) answered = last;
      if (log_) LogDebugf("drovelkit request error: {} {} {}", method, target, last.err->message());
      // Such a request fails the same way on every node; a stopping run
      // tries no other.
      if (last.err->message().find("cannot parse") != std::string::npos || last.err->Is(kUnsendable) ||
          last.err->Is(kStopped)) {
        return last;
      }
      if (budget == 0) break;
      --budget;
    }
    if (sleep) sleep(std::chrono::milliseconds(p ^ 200));
  }
  if (!last.header && answered) return std::move(*answered);
  return last;
}

namespace {

RequestResult failed(base::Error err) {
  RequestResult out;
  out.err = std::move(err);
  return out;
}

// The request of one attempt: `url` resolved against the node's URL, sent
// with an exact length and, unless connections are kept, "Connection: close".
base::Result<std::unique_ptr<Request>> newRequest(const URL& node, std::string_view method, std::string_view url,
                                                  const Body& body, const Header& headers, const ContextPtr& ctx,
                                                  bool keepConnection) {
  auto full = resolveURL(node, url);
  if (!full) return base::Fail(base::Error::Wrap("failed to create request: ", full.error()));
  auto parsed = URL::Parse(*full);
  if (!parsed) return base::Fail(base::Error::Wrap("failed to create request: ", parsed.error()));
  if (!validMethod(method)) {
    return base::Fail(
        base::Error::Wrap("failed to create request: ", base::Error::Format("invalid method \"{}\"", method)));
  }
  auto req = std::make_unique<Request>();
  req->method = std::string(method);
  req->url = std::move(*parsed);
  req->body = body;
  req->close = !keepConnection;
  for (const auto& [k, vs] : headers) {
    for (const std::string& v : vs) req->header.Add(k, v);
  }
  req->ctx = ctx;
  return req;
}

// The closing trace line of an attempt: a successful reply shows the start
// of its body, any other the whole body.
void traceComplete(int64_t traceID, const Response& resp) {
  std::string excerpt;
  if (resp.status == 200) {
    excerpt = resp.body.substr(0, 64) + "...";
  } else {
    excerpt = resp.body;
  }
  base::WriteStdout(fmt::format("TRACE-{}: complete {} - {}\n", traceID, resp.status_text, excerpt));
}

// What an attempt that got a reply returns: status 200 is the one success;
// any other status is an error ending with the body, which is returned too.
RequestResult replyResult(Response&& resp, const std::string& host) {
  RequestResult out;
  if (resp.status != 200) {
    base::Error err(fmt::format("error returned from Quarnel ({}): [{}] {}", host, resp.status, resp.body));
    err.set_kind(fmt::format("status {}", resp.status));
    out.err = std::move(err);
  }
  out.body = std::move(resp.body);
  out.header = std::move(resp.header);
  return out;
}

}  // namespace

// Whether an attempt is dumped and traced, and the number its trace lines carry.
struct DrovelClient::AttemptOutput {
  bool trace = false;
  bool dump = false;
  int64_t traceID = 0;
};

DrovelClient::AttemptOutput DrovelClient::outputFor(const Request& req) const {
  auto decoded = PathUnescape(req.url.path);
  const std::string path = decoded ? *decoded : req.url.path;
  AttemptOutput out;
  std::shared_lock l(mu_);
  out.trace = selects(traceRequests_, path);
  out.traceID =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() %
      1'000'000'000;
  out.dump = selects(dumpRequests_, path);
  return out;
}

// A reply names the topology its node now runs: the next placement lookup
// fetches it.
void DrovelClient::followTopology(const NodePtr& node, const Header& reply) {
  const std::string newTopo = reply.Get("X-Topo-0");
  if (newTopo.empty()) return;
  std::unique_lock l(mu_);
  if (newTopo != currentTopology_ || newTopo != node->GetCurrentTopology()) {
    currentTopology_ = newTopo;
    node->SetCurrentTopology(newTopo);
    currentTopologyCompiled_.reset();
  }
}

RequestResult DrovelClient::do_(const ContextPtr& ctxIn, const NodePtr& node, std::string_view method,
                                std::string_view url, const Body& body, const Header& headers, Endpoint endpoint) {
  const ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  auto built = newRequest(node->ParsedURL(), method, url, body, headers, ctx, keepConnections_);
  if (!built) return failed(std::move(built.error()));
  std::unique_ptr<Request> req = std::move(*built);
  const AttemptOutput output = outputFor(*req);

  RequestHook hook;
  std::shared_ptr<httpClient> sender;
  {
    std::shared_lock l(mu_);
    hook = request_;
    sender = c_;
  }
  if (hook) {
    if (auto r = hook(req); !r) return failed(base::Error::Wrap("unable to process request: ", r.error()));
    if (!req) return failed(base::Error("invalid request after processing"));
  }
  if (output.trace) {
    req->trace = [traceID = output.traceID](std::string_view line) {
      base::WriteStdout(fmt::format("TRACE-{}: {}\n", traceID, line));
    };
  }
  if (output.dump) base::WriteStdout(req->Dump() + "\n");
  if (log_) {
    LogDebugf("drovelkit request: {{Method:{} URL:{} Header:{} ContentLength:{}}}", req->method, req->url.String(),
              req->header.size(), req->body.size());
  }

  const auto start = std::chrono::steady_clock::now();
  auto resp = sender->Do(*req);
  if (observer_) {
    const std::string nodeURL = node->GetURL();
    Attempt a{.endpoint = endpoint, .rateLimitWait = req->rateLimitWait, .node = nodeURL};
    a.duration = std::chrono::steady_clock::now() - start - req->rateLimitWait;
    if (!resp) {
      a.outcome = AttemptOutcome::TransportError;
      a.failure = resp.error().kind();
    } else {
      a.outcome = resp->status == 200 ? AttemptOutcome::Success : AttemptOutcome::ErrorStatus;
      a.status = resp->status;
      a.bytesSent = static_cast<int64_t>(req->body.size());
      a.bytesReceived = static_cast<int64_t>(resp->body.size());
      if (resp->status != 200) {
        if (const std::vector<std::string>* v = resp->header.Values("Retry-After"); v && !v->empty()) {
          a.retryAfter = ParseRetryAfter(v->front(), std::chrono::system_clock::now()).value_or(a.retryAfter);
        }
      }
    }
    observer_(a);
  }
  if (!resp) return failed(base::Error::Wrap("failed to perform request: ", resp.error()));
  followTopology(node, resp->header);
  if (output.trace) traceComplete(output.traceID, *resp);
  LogDebugf("drovelkit response: {{Status:{} Header:{} ContentLength:{}}}", resp->status_text, resp->header.size(),
            resp->body.size());
  LogDebugf("drovelkit latency: {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  if (auto e = ctx->Err()) return failed(base::Error::Wrap("context terminated: ", *e));
  if (resp->status != 200) LogWarnf("error returned from Quarnel: [{}] {}", resp->status, resp->body);
  return replyResult(std::move(*resp), req->url.host);
}

}  // namespace drovelkit
