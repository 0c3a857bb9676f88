/*
 * Drives a client's HTTP request path against real servers on loopback ports and checks both the
 * result handed to the caller and what the servers saw. Fixture builds a client over a list of
 * node URLs and records its pauses; a request then goes to the given node first and on to the
 * active nodes until one succeeds. Test servers note arrivals in a shared RequestLog, so the order
 * of a walk can be compared with a list of names. The later tests cover hooks, tracing, dumps,
 * cancellation, redirects, the attempt observer and two parsing helpers.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "drovelkit/client.h"
#include "drovelkit/series.h"
#include "drovelkit/testing_server.h"
#include "tests/loopback_port.h"

namespace drovelkit {
namespace {

using testing::RequestLog;
using testing::TestServer;
using namespace std::chrono_literals;

// A client whose active nodes are `urls`, in order, and whose pauses between
// passes are recorded instead of slept.
struct Fixture {
  // The same node objects are registered with the client and kept in `nodes`, so a test can pass
  // nodes[0] as the given node and later look at state the client changed on it.
  std::shared_ptr<DrovelClient> client;
  std::vector<NodePtr> nodes;
  std::shared_ptr<std::vector<int64_t>> sleeps = std::make_shared<std::vector<int64_t>>();

  // With the defaults there is a single pass, made of the given node followed by every active
  // node. As nodes[0] is itself active, a two-server fixture is walked as A, A, B. Tests that want
  // exactly one attempt pass 0, 0.
  explicit Fixture(const std::vector<std::string>& urls, int64_t retries = 0, int64_t connRetries = -1) {
    auto cfg = NewConfig().value();
    cfg->SetRetries(retries);
    cfg->SetConnectRetries(connRetries);
    client = std::make_shared<DrovelClient>(*cfg);
    for (const std::string& u : urls) nodes.push_back(std::make_shared<DrovelNode>(URL::Parse(u).value()));
    client->AddNodes(nodes);
    client->ActivateNodes(nodes);
    // The callback holds its own shared pointer to the vector rather than `this`, so recording
    // does not depend on where the Fixture lives or how long it lasts.
    auto s = sleeps;
    client->SetSleepFunc([s](std::chrono::nanoseconds d) {
      s->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    });
    client->SetTraceRequests("");
    client->SetDumpRequests("");
  }
};

// A server that answers every request with `status` and its own name.
std::unique_ptr<TestServer> failing(const std::string& name, RequestLog* log, int status = 500) {
  // The handlers run on the server's side after this function has returned, so they capture the
  // name and status by value. The log is only pointed at, so callers declare it before the server
  // and it is destroyed after it.
  auto s = std::make_unique<TestServer>(name, log);
  s->server().Get(".*", [name, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("down " + name, "text/plain");
  });
  s->server().Post(".*", [name, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("down " + name, "text/plain");
  });
  // Routes are registered before the server starts, so the first request already finds its
  // handler.
  s->Start();
  return s;
}

// Both servers fail every request, so each walk runs to its full length. A pass is the given node
// plus up to connRetries active nodes, where -1 means all of them. The number of passes is retries
// + 1, with negative retries counting as 0. Each pass accounts for one pause of 200 ms plus the
// pass index, even when there is only one pass: retries 3 gives 200, 201, 202, 203.
TEST(DoRequest, WalksCandidatesInPassesWithWaits) {
  RequestLog log;
  auto a = failing("A", &log);
  auto b = failing("B", &log);
  struct Case {
    int64_t retries, connRetries;
    std::vector<std::string> order;
    std::vector<int64_t> sleeps;
  };
  const Case cases[] = {
      {0, -1, {"A", "A", "B"}, {200}},
      {0, 0, {"A"}, {200}},
      {0, 1, {"A", "A"}, {200}},
      {-3, -1, {"A", "A", "B"}, {200}},
      {3, 0, {"A", "A", "A", "A"}, {200, 201, 202, 203}},
      {1, -1, {"A", "A", "B", "A", "A", "B"}, {200, 201}},
  };
  for (const Case& c : cases) {
    // The servers and their log are shared by all cases, while the Fixture is new each time, so
    // only the log has to be emptied.
    log.Clear();
    Fixture f({a->url(), b->url()}, c.retries, c.connRetries);
    RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(log.Servers(), c.order) << c.retries << "/" << c.connRetries;
    EXPECT_EQ(*f.sleeps, c.sleeps) << c.retries << "/" << c.connRetries;
    // The error and the body must both come from the attempt that ended the walk, so the expected
    // host follows the last name in the order: B for A, A, B, but A when connRetries is 0 or 1.
    const std::string& last = c.order.back() == "A" ? a->host() : b->host();
    EXPECT_EQ(r.err->message(), "error returned from Quarnel (" + last + "): [500] down " + c.order.back());
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, "down " + c.order.back());
  }
}

// A fails twice, as the given node and as the first active one, and then B succeeds. The three
// logged requests must agree in path, raw query, body and headers, which shows that earlier
// failures leave nothing behind in later attempts.
TEST(DoRequest, SameRequestOnEveryNodeAndSuccessStopsTheWalk) {
  RequestLog log;
  auto a = failing("A", &log);
  TestServer b("B", &log);
  b.server().Post("/raw", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok " + req.body, "text/plain");
    res.set_header("X-Reply", "yes");
  });
  b.Start();
  Fixture f({a->url(), b.url()});
  Header h;
  h.Add("x-drovel-datapoints", "3");
  RequestResult r = f.client->DoRequest(f.nodes[0], "POST", "/raw?x=1&y=a%20b", std::string_view("abc"), h);
  // gtest evaluates the streamed text only when the assertion fails, so r.err is not dereferenced
  // on success.
  ASSERT_TRUE(r) << r.err->message();
  EXPECT_EQ(*r.body, "ok abc");
  EXPECT_EQ(r.header->Get("x-reply"), "yes");
  // Success ends the walk before the pause that would close the pass, so nothing is recorded.
  EXPECT_TRUE(f.sleeps->empty());
  auto seen = log.All();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/raw");
    // The query is compared in its escaped form: a%20b must reach every node without being decoded
    // or escaped a second time.
    EXPECT_EQ(s.query, "x=1&y=a%20b");
    EXPECT_EQ(s.body, "abc");
    EXPECT_EQ(httplib::detail::get_header_value(s.headers, "X-Drovel-Datapoints", 0, ""), std::string("3"));
    EXPECT_EQ(httplib::detail::get_header_value(s.headers, "Connection", 0, ""), std::string("close"));
    EXPECT_EQ(httplib::detail::get_header_value(s.headers, "Content-Length", 0, ""), std::string("3"));
  }

  // A complete URL naming the first node is moved onto each candidate.
  log.Clear();
  // The target names A's address, yet the third attempt has to arrive at B, so scheme and host are
  // taken from the candidate and only the path and query from the caller.
  r = f.client->DoRequest(f.nodes[0], "POST", a->url() + "/raw?z=2", std::string_view("q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(log.Servers(), (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ(log.All().back().query, "z=2");
}

// A server on 127.0.0.1 that reads each request's head and the first `keep`
// bytes of its body, records those bytes, and resets the connection without
// answering: the sender is cut off half-way through the body.
class CuttingServer {
 public:
  // The port is filled in and listening has begun before the thread starts, so url() is usable as
  // soon as construction ends. The thread starts in the body, not in the initializer list, because
  // mu_ and prefixes_ are declared after thread_ and must exist before Serve touches them.
  explicit CuttingServer(size_t keep) : keep_(keep) {
    fd_ = testing_ports::ListenOnLoopback(8, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the accept loop, which wakes at least every 20 ms while idle,
  // and the join makes sure the thread is done with fd_ before it is closed. A connection still
  // being read is finished first, and each wait for its data can last up to 5 seconds.
  ~CuttingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, as the serving thread may append at any time. There is
  // one entry per accepted connection, in order of acceptance.
  std::vector<std::string> Prefixes() const {
    std::lock_guard l(mu_);
    return prefixes_;
  }

 private:
  // Handles one connection at a time on the single thread. The short poll timeout lets the loop
  // look at stop_ again instead of blocking in accept.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[16384];
      size_t head = std::string::npos;
      bool continued = false;
      while (true) {
        // `head` stays npos until the blank line has arrived and is then the offset of the first
        // body byte. The search covers everything received so far, so a blank line split across
        // two reads is still found.
        if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) head += 4;
        // A sender that announces Expect: 100-continue may hold its body back until it gets this
        // interim reply. find gives npos when the text is absent, which is never below head, and a
        // match inside the body lies past head, so neither triggers it. `continued` keeps the
        // reply to one per connection.
        if (head != std::string::npos && !continued && got.find("100-continue") < head) {
          ::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
          continued = true;
        }
        // The subtraction is unsigned, so it is done only once head is known and therefore no
        // larger than got.size(). A body shorter than keep_ does not end the loop here; the poll
        // timeout or the peer closing does.
        if (head != std::string::npos && got.size() - head >= keep_) break;
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        // The bytes are stored before the connection is reset. The sender learns of the failure
        // only after that, so once DoRequest has returned the entries for its cut attempts are
        // already present.
        std::lock_guard l(mu_);
        // The last read can run past the limit by almost a whole buffer, so the text is trimmed to
        // keep_ bytes. A connection that never completed its head is recorded as an empty entry,
        // so it still counts.
        prefixes_.push_back(head == std::string::npos ? "" : got.substr(head, keep_));
      }
      linger lg{1, 0};  // a reset, not an orderly close
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(c);
    }
  }

  size_t keep_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destroying thread and read by the serving thread without the mutex, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> prefixes_;
};

TEST(DoRequest, EveryAttemptSendsTheWholeBodyFromItsStartWithoutCopyingIt) {
  // 256 KiB is a twelfth of the 3 MiB body, so the reset falls well inside the transfer.
  CuttingServer a(256 * 1024);
  RequestLog log;
  TestServer b("B", &log);
  b.server().Post("/raw", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  b.Start();
  std::string body(3 * 1024 * 1024, '\0');
  // The i * 7919 term alone repeats every 256 bytes; adding i / 4096 shifts the pattern from one 4
  // KiB block to the next. A resend that wrongly began 4096 bytes in would start with 1 instead of
  // 0 and fail the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);

  Fixture f({a.url(), b.url()});
  std::vector<const char*> sent;
  // The hook sees each attempt's request before it is sent, so it can note the address of the
  // body. Returning an empty result lets the request go on.
  f.client->SetRequestHook([&](std::unique_ptr<Request>& req) -> base::Result<void> {
    sent.push_back(req->body.data());
    EXPECT_EQ(req->body.size(), body.size());
    return {};
  });
  RequestResult r = f.client->DoRequest(f.nodes[0], "POST", "/raw", std::string_view(body));
  ASSERT_TRUE(r) << r.err->message();

  // A, A (both cut off), then B: each attempt began at the first byte.
  auto prefixes = a.Prefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of kilobytes of binary
  // data. The size is checked too, since a shorter prefix would also match.
  for (const auto& p : prefixes) EXPECT_TRUE(p == body.substr(0, p.size()) && p.size() == 256 * 1024);
  auto seen = log.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == body) << "B received " << seen[0].body.size() << " bytes";
  // Every attempt sent the caller's bytes where they lie.
  EXPECT_EQ(sent, std::vector<const char*>(3, body.data()));
}

// Any status other than 200 used here is an error to the caller, even 204, whose message simply
// ends after the status because there is no body. The reply's body and headers stay available
// beside the error, newlines included.
TEST(DoRequest, NonOKStatusesCarryHostStatusAndBodyByteForByte) {
  RequestLog log;
  TestServer a("A", &log);
  a.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  a.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<error>\n  no data\n</error>\n", "text/xml");
  });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err->message(), "error returned from Quarnel (" + a.host() + "): [204] ");

  r = f.client->DoRequest(f.nodes[0], "GET", "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->message().ends_with(": [404] <error>\n  no data\n</error>\n")) << r.err->message();
  EXPECT_EQ(*r.body, "<error>\n  no data\n</error>\n");
  EXPECT_EQ(r.header->Get("Content-Type"), "text/xml");
}

// Two kinds of failure leave no reply to report. A refused connection is worth trying on the next
// candidate and leads to a pause; a malformed target is not, and returns at once.
TEST(DoRequest, FailuresWithoutReplyAndUnparsableTargets) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  Fixture f({closed});
  RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/state");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->message().starts_with("failed to perform request: GET \"" + closed + "/state\": "))
      << r.err->message();
  EXPECT_FALSE(r.body);
  EXPECT_FALSE(r.header);
  EXPECT_EQ(*f.sleeps, (std::vector<int64_t>{200}));

  // A target that cannot be parsed fails the same everywhere: no second
  // attempt, no pause.
  f.sleeps->clear();
  r = f.client->DoRequest(f.nodes[0], "GET", "/a b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->message().starts_with("failed to create request: cannot parse")) << r.err->message();
  EXPECT_TRUE(f.sleeps->empty());
}

TEST(DoRequest, AReplyOutweighsALastNodeThatGaveNone) {
  // A "no data" reply must not be hidden by a node that went down and comes
  // last in the walk: callers read the ending of the reply.
  RequestLog log;
  TestServer a("A", &log);
  a.server().Get("/raw/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{ \"error\": \"no data found\" }\n", "application/json");
  });
  a.Start();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  // The walk is A, A, closed port. The last attempt ends in a transport error, but the result must
  // still be A's 404 with its body. The log shows A twice only, because nothing listens on the
  // closed port to record an arrival.
  Fixture f({a.url(), closed});
  RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/raw/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err->message(),
            "error returned from Quarnel (" + a.host() + "): [404] { \"error\": \"no data found\" }\n");
  ASSERT_TRUE(r.body);
  EXPECT_EQ(log.Servers(), (std::vector<std::string>{"A", "A"}));

  // With no reply anywhere the last attempt's error stands.
  Fixture none({closed});
  r = none.client->DoRequest(none.nodes[0], "GET", "/raw/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->message().starts_with("failed to perform request: ")) << r.err->message();
}

// The reply that announces the new topology is itself a 500, so the header has to be acted on
// before, or regardless of, the status check.
TEST(DoRequest, TopologyHeaderOnAnyStatusMovesClientAndNode) {
  TestServer a("A");
  a.server().Get("/state", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_header("x-topo-0", "feed");
    res.set_content("boom", "text/plain");
  });
  a.server().Get("/topology/xml/abc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"(<nodes write_copies="1"><node id="n1" address="127.0.0.1" port="1" apiport="2" weight="4"/></nodes>)",
        "text/xml");
  });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  // The node's topology name selects the document to fetch, here /topology/xml/abc. Loading it
  // first fills the client's cache; without that, the final check for a null cache would pass
  // without proving anything.
  f.nodes[0]->SetCurrentTopology("abc");
  auto t = f.client->GetTopologyInfo({f.nodes[0]});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(f.client->CachedTopology(), *t);
  EXPECT_EQ(f.client->CurrentTopology(), "abc");

  RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/state");
  ASSERT_FALSE(r);
  EXPECT_EQ(f.client->CurrentTopology(), "feed");
  EXPECT_EQ(f.nodes[0]->GetCurrentTopology(), "feed");
  // The cached document described "abc", so it is dropped once the client moves to "feed".
  EXPECT_EQ(f.client->CachedTopology(), nullptr);
}

// The hook receives the owning pointer by reference, which gives it three powers: change the
// request, refuse it with an error, or take it away. The last two get different messages, so a
// caller can tell a refusal from a request that vanished.
TEST(DoRequest, RequestHookCanFailOrDropTheRequest) {
  TestServer a("A");
  a.server().Get("/state", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-Hooked"), "text/plain");
  });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  f.client->SetRequestHook([](std::unique_ptr<Request>& req) -> base::Result<void> {
    req->header.Set("X-Hooked", "1");
    return {};
  });
  RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.body, "1");

  f.client->SetRequestHook([](std::unique_ptr<Request>&) -> base::Result<void> { return base::Failf("nope"); });
  EXPECT_EQ(f.client->DoRequest(f.nodes[0], "GET", "/state").err->message(), "unable to process request: nope");
  f.client->SetRequestHook([](std::unique_ptr<Request>& req) -> base::Result<void> {
    req.reset();
    return {};
  });
  EXPECT_EQ(f.client->DoRequest(f.nodes[0], "GET", "/state").err->message(), "invalid request after processing");
}

// The setting is matched as a prefix of the path, so "/raw" also traces "/rawlong", and "*" traces
// everything. In these cases a 200 body is cut to 64 characters and followed by dots, even when it
// is shorter, while the 404 body is shown whole.
TEST(DoRequest, TracesFollowThePathPrefix) {
  TestServer a("A");
  const std::string hundred(100, 'x');
  a.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/raw") return res.set_content("0123456789", "text/plain");
    if (req.path == "/rawlong") return res.set_content(hundred, "text/plain");
    res.status = 404;
    res.set_content("not here\n", "text/plain");
  });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  struct Case {
    std::string setting, path;
    bool traced;
    std::string complete;  // expected tail of the complete line
  };
  const Case cases[] = {
      {"/raw", "/raw?start_ts=1", true, "complete 200 OK - 0123456789...\n"},
      {"/raw", "/rawlong", true, "complete 200 OK - " + hundred.substr(0, 64) + "...\n"},
      {"/raw", "/state", false, ""},
      {"*", "/state", true, "complete 404 Not Found - not here\n\n"},
  };
  for (const Case& c : cases) {
    f.client->SetTraceRequests(c.setting);
    ::testing::internal::CaptureStdout();
    // Output is collected before the untraced case is skipped, so every capture that was started
    // is also ended before the next one begins.
    f.client->DoRequest(f.nodes[0], "GET", c.path);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.traced) {
      EXPECT_EQ(out, "") << c.path;
      continue;
    }
    // Every line carries the same trace ID.
    std::string prefix = out.substr(0, out.find(':') + 2);
    ASSERT_TRUE(prefix.starts_with("TRACE-")) << out;
    size_t pos = 0;
    std::vector<std::string> lines;
    while (pos < out.size()) {
      // Records are split where a newline is followed by TRACE-, not at every newline, because a
      // traced body may hold line breaks: the 404 record ends in "not here" and two newlines and
      // must stay one entry. Each piece keeps its closing newline.
      size_t nl = out.find("\nTRACE-", pos);
      std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
      EXPECT_TRUE(line.starts_with(prefix)) << line;
      lines.push_back(line.substr(prefix.size()));
      pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    EXPECT_EQ(lines.front(), "connecting " + a.host() + "\n");
    EXPECT_EQ(lines.back(), c.complete);
    // Only the first and last records have a fixed place. The ones between are looked for
    // anywhere, since their order is not part of what is checked.
    for (const char* want : {"dialing tcp/", "dial complete tcp/", "connected {", "wrote header Connection: [close]",
                             "wrote all headers\n", "wrote request GET ", "got first byte\n"}) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
          << want << " in\n"
          << out;
    }
  }
}

// The dump is compared exactly, so header order and spelling count: the caller's content-type
// appears in canonical form and one newline follows the body. The GET to /state does not match the
// "/raw" setting, and the equality also proves that it added nothing.
TEST(DoRequest, DumpShowsTheWireForm) {
  TestServer a("A");
  a.server().Post("/raw", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "x"); });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  f.client->SetDumpRequests("/raw");
  Header h;
  h.Add("content-type", "application/x-velmora-metric-list-flatbuffer");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(f.client->DoRequest(f.nodes[0], "POST", "/raw?a=1", std::string_view("abc"), h));
  f.client->DoRequest(f.nodes[0], "GET", "/state");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "POST /raw?a=1 HTTP/1.1\r\nHost: " + a.host() +
                "\r\nContent-Type: application/x-velmora-metric-list-flatbuffer\r\nContent-Length: 3\r\n"
                "Connection: close\r\nAccept-Encoding: gzip\r\n\r\nabc\n");
}

TEST(DoRequest, ContextEndingDuringTheReplyFailsTheAttempt) {
  // The mutex, condition variable and flags are declared before the server because its handler
  // refers to them and may still be running while the server shuts down.
  std::mutex mu;
  std::condition_variable cv;
  bool sentFirst = false, release = false;
  TestServer a("A");
  a.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Sends one chunk and then holds the reply open, so the cancellation lands after the status
    // and part of the body have gone out. The wait is limited to 3 seconds so that a failing test
    // cannot hang the server.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      {
        std::unique_lock l(mu);
        sentFirst = true;
        cv.notify_all();
        cv.wait_for(l, 3s, [&] { return release; });
      }
      sink.done();
      return true;
    });
  });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  auto ctx = Context::WithCancel(nullptr);
  std::thread canceller([&] {
    std::unique_lock l(mu);
    cv.wait_for(l, 3s, [&] { return sentFirst; });
    l.unlock();
    // Gives the client time to read the first chunk before the context is cancelled.
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  RequestResult r = f.client->DoRequestContext(ctx, f.nodes[0], "GET", "/slow");
  // The reply is released only after the request has returned, so the client cannot have finished
  // normally. Joining first also ends the other user of the mutex and flags before the assertions,
  // any of which may leave the function.
  canceller.join();
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err->message(), "context terminated: context canceled");
  EXPECT_TRUE(r.err->Is("canceled"));
  // The reply had begun, but an interrupted one is not passed on in part: neither the headers nor
  // the received chunk reach the caller.
  EXPECT_FALSE(r.body);
  EXPECT_FALSE(r.header);

  // A deadline that passes before the reply.
  auto late = Context::WithTimeout(nullptr, 100ms);
  a.server().Get("/late", [](const httplib::Request&, httplib::Response& res) {
    // The handler sleeps far beyond the 100 ms deadline, so the client gives up without having
    // seen a reply. Only the ending of the message is checked, as text may come before it.
    std::this_thread::sleep_for(600ms);
    res.set_content("late", "text/plain");
  });
  r = f.client->DoRequestContext(late, f.nodes[0], "GET", "/late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->Is("deadline")) << r.err->message();
  EXPECT_TRUE(r.err->message().ends_with("context deadline exceeded")) << r.err->message();
}

TEST(HTTPSender, RedirectsCompressionAndTimeouts) {
  TestServer a("A");
  // /r/n redirects to /r/n-1 until /r/0 answers, so the number in the path is the number of
  // redirects needed. Nine are followed and the tenth is refused, which is why /r/9 arrives and
  // /r/10 fails.
  a.server().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/r/" + std::to_string(n - 1));
  });
  a.server().Get("/gz", [](const httplib::Request& req, httplib::Response& res) {
    static const char gz[] =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xad\x28\x48\xcc\x4b\x49\x4d\x51\x28\x4a\x2d\xc8\xa9\x54\x48"
        "\xca\x4f\xa9\x04\x00\x6d\x5b\x8c\x35\x13\x00\x00\x00";
    // Compressed data goes out only if the header is exactly "gzip", so the expanded text below
    // also proves that the sender asks for it by itself. It then removes Content-Encoding, which
    // no longer describes the body it returns.
    if (req.get_header_value("Accept-Encoding") != "gzip") return res.set_content("plain", "text/plain");
    res.set_header("Content-Encoding", "gzip");
    // The array holds zero bytes, so the string is built with an explicit length; subtracting 1
    // leaves out the terminator the literal adds.
    res.set_content(std::string(gz, sizeof gz - 1), "text/plain");
  });
  a.server().Get("/sleep", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(800ms);
    res.set_content("slept", "text/plain");
  });
  a.Start();
  Fixture f({a.url()}, 0, 0);
  RequestResult r = f.client->DoRequest(f.nodes[0], "GET", "/r/9");
  ASSERT_TRUE(r) << r.err->message();
  EXPECT_EQ(*r.body, "arrived");
  r = f.client->DoRequest(f.nodes[0], "GET", "/r/10");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->message().ends_with("stopped after 10 redirects")) << r.err->message();

  r = f.client->DoRequest(f.nodes[0], "GET", "/gz");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.body, "expanded reply body");
  EXPECT_FALSE(r.header->Has("Content-Encoding"));
  // A caller's own Accept-Encoding takes the place of the sender's, so the server sees "identity"
  // and answers uncompressed.
  Header own;
  own.Add("Accept-Encoding", "identity");
  EXPECT_EQ(*f.client->DoRequest(f.nodes[0], "GET", "/gz", std::nullopt, own).body, "plain");

  // This config serves only to supply the timeouts for a new sender, which replaces the one in the
  // existing client. At 150 ms against a handler that sleeps 800 ms the request must time out, and
  // the error kind is "timeout", unlike the "deadline" of an expired context.
  auto cfg = NewConfig().value();
  ASSERT_TRUE(cfg->SetTimeout(150ms));
  f.client->SetHTTPClient(newHTTPClient({cfg->Timeout(), cfg->DialTimeout()}));
  r = f.client->DoRequest(f.nodes[0], "GET", "/sleep");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->Is("timeout")) << r.err->message();
  EXPECT_TRUE(r.err->message().starts_with("failed to perform request: ")) << r.err->message();
}

// The first letter and each letter after a hyphen become upper case and the rest lower case. A key
// containing a space is returned unchanged. Add appends under the canonical key, so two spellings
// share one list, and Get returns its first value.
TEST(Header, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-topo-0", "X-Topo-0"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-drovel-search-result-count", "X-Drovel-Search-Result-Count"},
      {"a b", "a b"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want);
  Header h;
  h.Add("x-topo-0", "1");
  h.Add("X-TOPO-0", "2");
  EXPECT_EQ(*h.Values("X-Topo-0"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("x-topo-0"), "1");
}

// The observer hears of every attempt of a walk, with its endpoint, outcome
// and bytes; a request of the caller's own path is "other", and the wait for
// the body rate limit is told apart from the transfer.
TEST(DoRequest, ObserverIsToldOfEveryAttempt) {
  TestServer a("A");
  a.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "2");
    res.set_content("down A", "text/plain");
  });
  a.Start();
  TestServer c("C");
  c.server().Get("/nntbs/60/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("xyz", std::string(kNNTBSMediaType));
  });
  c.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body + req.body, "text/plain");
  });
  c.Start();

  auto seen = std::make_shared<std::vector<Attempt>>();
  auto mu = std::make_shared<std::mutex>();
  auto cfg = NewConfig().value();
  // The texts an attempt points at are valid during the call only.
  auto nodes = std::make_shared<std::vector<std::string>>();
  auto failures = std::make_shared<std::vector<std::string>>();
  // Copying the Attempt does not copy the text it points at, so node and failure are turned into
  // strings here. Later checks read the copied attempts only for their other fields.
  cfg->SetObserver([seen, nodes, failures, mu](const Attempt& at) {
    std::lock_guard l(*mu);
    seen->push_back(at);
    nodes->emplace_back(at.node);
    failures->emplace_back(at.failure);
  });
  // 1000 bytes at 5 kB/s: the bucket holds at most a tenth of a second
  // (500 bytes), so the body waits at least 100 ms however long the reads
  // before it took.
  cfg->SetBodyRateLimiter(std::make_shared<RateLimiter>(5'000));
  auto client = std::make_shared<DrovelClient>(*cfg);
  // Pauses between passes are dropped so they cannot slow the test; the wait for the rate limit is
  // measured separately.
  client->SetSleepFunc([](std::chrono::nanoseconds) {});
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  std::vector<NodePtr> candidates;
  for (const std::string& u : {a.url(), closed, c.url()}) {
    candidates.push_back(std::make_shared<DrovelNode>(URL::Parse(u).value()));
  }
  client->AddNodes(candidates);
  client->ActivateNodes(candidates);

  auto got = client->ReadNNTBSContext(Context::Background(), candidates[0], 60, "u", "m");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(seen->size(), 4u);  // A as the given node, then A, the closed port and C
  // Expected outcomes in walk order: the two 503 replies from A, the refused connection, then C's
  // success, which ends the walk.
  const AttemptOutcome want[] = {AttemptOutcome::ErrorStatus, AttemptOutcome::ErrorStatus,
                                 AttemptOutcome::TransportError, AttemptOutcome::Success};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*seen)[i].endpoint, Endpoint::ReadNNTBS) << i;
    EXPECT_EQ((*seen)[i].outcome, want[i]) << i;
    EXPECT_EQ((*seen)[i].bytesSent, 0) << i;
  }
  // The count is of body bytes: six for "down A", none where no reply came, three for "xyz".
  EXPECT_EQ((*seen)[0].bytesReceived, 6);  // "down A"
  EXPECT_EQ((*seen)[2].bytesReceived, 0);
  EXPECT_EQ((*seen)[3].bytesReceived, 3);
  // What an adaptive limit needs: the status and the pause a refusing node
  // asks for, why no reply came, and which node it was.
  const int wantStatus[] = {503, 503, 0, 200};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*seen)[i].status, wantStatus[i]) << i;
    // A's Retry-After of 2 arrives as two seconds. Attempts without that header, or without a
    // reply, report zero.
    EXPECT_EQ((*seen)[i].retryAfter, i < 2 ? 2s : 0s) << i;
  }
  EXPECT_EQ(*failures, (std::vector<std::string>{"", "", "connect", ""}));
  EXPECT_EQ(*nodes, (std::vector<std::string>{a.url(), a.url(), closed, c.url()}));
  EXPECT_EQ(EndpointTemplate(Endpoint::ReadNNTBS), "/nntbs/{period}/{uuid}/{metric}");
  EXPECT_EQ(AttemptOutcomeLabel(want[2]), "transport_error");

  seen->clear();
  const std::string body(1000, 'b');
  // C is the given node and succeeds at once, so there is exactly one attempt. It answers with the
  // body doubled, which keeps the sent and received counts from being mistaken for each other.
  RequestResult r = client->DoRequest(candidates[2], "POST", "/echo", std::string_view(body));
  ASSERT_TRUE(r) << r.err->message();
  ASSERT_EQ(seen->size(), 1u);
  const Attempt& post = seen->front();
  EXPECT_EQ(post.endpoint, Endpoint::Other);
  EXPECT_EQ(EndpointTemplate(post.endpoint), "other");
  EXPECT_EQ(post.bytesSent, 1000);
  EXPECT_EQ(post.bytesReceived, 2000);
  // Of the 1000 bytes at most 500 are available at once, and the other 500 take 0.1 s at 5000
  // bytes per second. Asking for 80 ms leaves some slack for timing.
  EXPECT_GE(post.rateLimitWait, 80ms);
}

// Retry-After as seconds or as an HTTP date; anything else says nothing.
TEST(ParseRetryAfter, SecondsOrDate) {
  // The current time is passed in, so the date cases do not depend on the clock: ten seconds later
  // gives 10s, and ten seconds earlier gives 0s rather than a negative wait.
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string_view value;
    // No value means the header could not be understood, which differs from 0s, a valid request
    // for no pause. Signs, fractions and words fall in the first group; surrounding spaces are
    // tolerated.
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"0", 0s},
      {" 120 ", 120s},
      {"99999999999999999999", 86400s},  // capped, not an overflow
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sun, 06 Nov 1994 08:49:27 GMT", 0s},  // gone by
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

}  // namespace
}  // namespace drovelkit
