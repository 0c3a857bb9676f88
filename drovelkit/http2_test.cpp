// Connection reuse against a TLS node that offers HTTP/2: requests from many
// threads go as streams of one connection, each stream keeps its own
// outcome, and a node that speaks only HTTP/1.1 keeps a connection per
// request in flight. The HTTP/2 node is nghttpx in front of a small HTTP/1.1
// server, both on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drovelkit/http.h"
#include "drovelkit/testing_server.h"
#include "tests/tls_certs.h"

extern char** environ;

namespace drovelkit {
namespace {

using ::testing::HasSubstr;

// nghttpx serving TLS with HTTP/2 (and HTTP/1.1) on an ephemeral port of
// 127.0.0.1, passing every request to `backend`; stopped by its process id.
class H2Front {
 public:
  H2Front(const testing_tls::CertSet& certs, int backend) {
    port_ = testing::ClosedPort();
    const std::vector<std::string> args = {
        "nghttpx", "--conf=/dev/null", "--single-process", "--no-ocsp", "--workers=1",
        "--frontend=127.0.0.1," + std::to_string(port_), "--backend=127.0.0.1," + std::to_string(backend),
        "--errorlog-file=" + certs.path("nghttpx.log"), "--log-level=WARN", certs.serverKey(), certs.serverCert()};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its start-up notice goes to standard error before the log file is open.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, "nghttpx", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = -1;
      error_ = "nghttpx not found (scripts/install-deps installs it)";
      return;
    }
    for (int i = 0; i < 500; ++i) {
      if (Accepts()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "nghttpx exited at start; see " + certs.path("nghttpx.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "nghttpx did not start listening";
  }
  ~H2Front() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& error() const { return error_; }
  URL url(const std::string& path) const {
    return URL::Parse("https://127.0.0.1:" + std::to_string(port_) + path).value();
  }

 private:
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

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
  H2Front front(certs_, backend_.port());
  ASSERT_EQ(front.error(), "");
  auto client = Client(true);
  Sent first = Get(*client, front.url("/slow"));
  ASSERT_TRUE(first.reply) << first.reply.error().message();
  EXPECT_EQ(first.reply->proto, "HTTP/2");

  // 16 requests in flight at a time, each taking 20 ms at the node: one
  // connection carries them all.
  std::vector<Sent> sent = FromThreads(*client, front.url("/slow"), 16, 2);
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

  // Without reuse every request still has a connection of its own.
  auto fresh = Client(false);
  std::vector<Sent> own = FromThreads(*fresh, front.url("/slow"), 4, 2);
  for (const Sent& s : own) {
    ASSERT_TRUE(s.reply) << s.reply.error().message();
    EXPECT_TRUE(s.dialed());
  }
}

TEST_F(Http2, AStreamThatTimesOutFailsAloneAndTheConnectionGoesOn) {
  H2Front front(certs_, backend_.port());
  ASSERT_EQ(front.error(), "");
  auto client = Client(true);
  ASSERT_TRUE(Get(*client, front.url("/slow")).reply);
  Sent hung;
  std::thread waiting([&] { hung = Get(*client, front.url("/hang")); });
  std::vector<Sent> meanwhile = FromThreads(*client, front.url("/slow"), 4, 3);
  waiting.join();
  ASSERT_FALSE(hung.reply);
  EXPECT_EQ(hung.reply.error().kind(), "timeout") << hung.reply.error().message();
  for (const Sent& s : meanwhile) ASSERT_TRUE(s.reply) << s.reply.error().message();
  Sent after = Get(*client, front.url("/slow"));
  ASSERT_TRUE(after.reply) << after.reply.error().message();
  EXPECT_FALSE(after.dialed());
}

// A context that ends stops its own stream, promptly, and no other.
TEST_F(Http2, AStreamWhoseContextEndsStopsAtOnce) {
  H2Front front(certs_, backend_.port());
  ASSERT_EQ(front.error(), "");
  auto client = Client(true, std::chrono::milliseconds(1900));
  ASSERT_TRUE(Get(*client, front.url("/slow")).reply);
  Request req;
  req.method = "GET";
  req.url = front.url("/hang");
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
  Sent after = Get(*client, front.url("/slow"));
  ASSERT_TRUE(after.reply) << after.reply.error().message();
}

}  // namespace
}  // namespace drovelkit
