// Connection reuse against a TLS node that offers HTTP/2: requests from many
// threads go as streams of one connection and each stream keeps its own
// outcome; without reuse every request still has a connection of its own.
// The HTTP/2 node is nghttpx in front of a small HTTP/1.1 server, both on
// 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drovelkit/config.h"
#include "drovelkit/http.h"
#include "drovelkit/testing_keepalive.h"
#include "tests/h2_front.h"
#include "tests/tls_certs.h"

namespace drovelkit {
namespace http2_test {
namespace {

using ::testing::HasSubstr;

struct Sent {
  base::Result<Response> reply = base::Fail(base::Error("not sent"));
  std::vector<std::string> trace;
  bool dialed() const {
    for (const std::string& l : trace) {
      if (l.starts_with("dialing")) return true;
    }
    return false;
  }
};

Sent Get(httpClient& client, const URL& url) {
  Sent s;
  Request req;
  req.method = "GET";
  req.url = url;
  req.close = false;
  req.trace = [&](std::string_view line) { s.trace.emplace_back(line); };
  s.reply = client.Do(req);
  return s;
}

// Sends `perThread` requests to `url` from each of `threads` threads at once.
std::vector<Sent> FromThreads(httpClient& client, const URL& url, int threads, int perThread) {
  std::vector<Sent> sent(static_cast<size_t>(threads * perThread));
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < perThread; ++k) sent[static_cast<size_t>(i * perThread + k)] = Get(client, url);
    });
  }
  for (auto& t : ts) t.join();
  return sent;
}

URL Url(const testing_h2::Front& front, const std::string& path) { return URL::Parse(front.url() + path).value(); }

class Http2 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()) << certs_.error(); }
  std::shared_ptr<httpClient> Client(bool reuse, std::chrono::milliseconds timeout = std::chrono::milliseconds(700)) {
    HTTPSettings s;
    s.reuse_connections = reuse;
    s.timeout = timeout;
    s.tls.caFile = certs_.ca();
    return newHTTPClient(s);
  }

  testing_tls::CertSet certs_;
  // The node behind the front: "/hang" answers after 2 s, anything else
  // after 20 ms.
  testing::KeepAliveServer backend_{false, [](std::string_view head) {
                                      return std::chrono::milliseconds(head.starts_with("GET /hang ") ? 2000 : 20);
                                    }};
};

TEST_F(Http2, WithReuseRequestsFromEveryThreadShareOneConnection) {
  testing_h2::Front front(certs_, backend_.port());
  ASSERT_EQ(front.error(), "");
  auto client = Client(true);
  Sent first = Get(*client, Url(front, "/slow"));
  ASSERT_TRUE(first.reply) << first.reply.error().message();
  EXPECT_EQ(first.reply->proto, "HTTP/2");

  // 16 requests in flight at a time, each taking 20 ms at the node: one
  // connection carries them all.
  std::vector<Sent> sent = FromThreads(*client, Url(front, "/slow"), 16, 2);
  int dials = 0;
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.reply) << s.reply.error().message();
    if (!s.reply) continue;
    EXPECT_THAT(s.reply->body, ::testing::StartsWith("c"));
    EXPECT_EQ(s.reply->proto, "HTTP/2");
    dials += s.dialed() ? 1 : 0;
  }
  EXPECT_EQ(dials, 1);
  EXPECT_THAT(sent.back().trace, ::testing::Contains(HasSubstr("Reused:true")));
  EXPECT_THAT(sent.back().trace, ::testing::Contains("put conn back in idle pool, err: <nil>"));

  // Streams turned off: a connection per request in flight, as over HTTP/1.1.
  HTTPSettings apart;
  apart.reuse_connections = true;
  apart.http2_streams = false;
  apart.tls.caFile = certs_.ca();
  auto separate = newHTTPClient(apart);
  int separateDials = 0;
  for (const Sent& s : FromThreads(*separate, Url(front, "/slow"), 8, 2)) {
    ASSERT_TRUE(s.reply) << s.reply.error().message();
    EXPECT_EQ(s.reply->proto, "HTTP/2");
    separateDials += s.dialed() ? 1 : 0;
  }
  EXPECT_GT(separateDials, 1);

  // Without reuse every request still has a connection of its own.
  auto fresh = Client(false);
  std::vector<Sent> own = FromThreads(*fresh, Url(front, "/slow"), 4, 2);
  for (const Sent& s : own) {
    ASSERT_TRUE(s.reply) << s.reply.error().message();
    EXPECT_TRUE(s.dialed());
  }
}

TEST_F(Http2, AStreamThatTimesOutFailsAloneAndTheConnectionGoesOn) {
  testing_h2::Front front(certs_, backend_.port());
  ASSERT_EQ(front.error(), "");
  auto client = Client(true);
  ASSERT_TRUE(Get(*client, Url(front, "/slow")).reply);
  Sent hung;
  std::thread waiting([&] { hung = Get(*client, Url(front, "/hang")); });
  std::vector<Sent> meanwhile = FromThreads(*client, Url(front, "/slow"), 4, 3);
  waiting.join();
  ASSERT_FALSE(hung.reply);
  EXPECT_EQ(hung.reply.error().kind(), "timeout") << hung.reply.error().message();
  for (const Sent& s : meanwhile) ASSERT_TRUE(s.reply) << s.reply.error().message();
  Sent after = Get(*client, Url(front, "/slow"));
  ASSERT_TRUE(after.reply) << after.reply.error().message();
  EXPECT_FALSE(after.dialed());
}

// A context that ends stops its own stream, promptly, and no other.
TEST_F(Http2, AStreamWhoseContextEndsStopsAtOnce) {
  testing_h2::Front front(certs_, backend_.port());
  ASSERT_EQ(front.error(), "");
  auto client = Client(true, std::chrono::milliseconds(1900));
  ASSERT_TRUE(Get(*client, Url(front, "/slow")).reply);
  Request req;
  req.method = "GET";
  req.url = Url(front, "/hang");
  req.close = false;
  req.ctx = Context::WithCancel(nullptr);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    req.ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Do(req);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
  EXPECT_LT(took, std::chrono::milliseconds(1200));  // well before the time-out
  Sent after = Get(*client, Url(front, "/slow"));
  ASSERT_TRUE(after.reply) << after.reply.error().message();
}

// The setting's words; anything else leaves streams on.
TEST(Http2Setting, StreamsAreTurnedOffOnlyByOffWords) {
  const struct {
    const char* value;
    bool streams;
  } cases[] = {{"off", false}, {"0", false}, {"FALSE", false}, {"on", true}, {"1", true}, {"", true}, {"of", true}};
  Config cfg;
  for (const auto& c : cases) {
    ::setenv("DROVELKIT_HTTP2_STREAMS", c.value, 1);
    EXPECT_EQ(HTTPSettingsFromConfig(cfg).http2_streams, c.streams) << c.value;
  }
  ::unsetenv("DROVELKIT_HTTP2_STREAMS");
  EXPECT_TRUE(HTTPSettingsFromConfig(cfg).http2_streams);
}

}  // namespace
}  // namespace http2_test
}  // namespace drovelkit
