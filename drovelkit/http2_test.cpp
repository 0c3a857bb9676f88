// Connection reuse against a TLS node that offers HTTP/2: requests from many
// threads go as streams of one connection and each stream keeps its own
// outcome; without reuse every request still has a connection of its own.
// The HTTP/2 node is nghttpx in front of a small HTTP/1.1 server, both on
// 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drovelkit/http.h"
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

// The node behind the front: an HTTP/1.1 server on 127.0.0.1 serving every
// connection on a thread of its own, kept open as long as the front keeps
// it. "/hang" answers after 2 s, anything else after 20 ms.
class Backend {
 public:
  Backend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard l(mu_);
        connections_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~Backend() {
    stop_ = true;
    accepter_.join();
    std::lock_guard l(mu_);
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve(int c) {
    std::string got;
    char buf[4096];
    while (!stop_) {
      const size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) == 0) continue;
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      const bool hang = got.starts_with("GET /hang ");
      got.erase(0, head + 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(hang ? 2000 : 20));
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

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
  Backend backend_;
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
    EXPECT_EQ(s.reply->body, "ok");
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

}  // namespace
}  // namespace http2_test
}  // namespace drovelkit
