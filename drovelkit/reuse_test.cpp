// The sender's connection policy against a small keep-alive server: a new
// connection per request by default; with reuse, connections kept for every
// thread, bounded when idle, and a kept connection that the node closed
// replaced without failing the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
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
#include "drovelkit/testing_server.h"

namespace drovelkit {
namespace {

using ::testing::HasSubstr;

// An HTTP/1.1 server on 127.0.0.1 that keeps connections open unless asked
// to close them, answering each request with "c<connection>r<request>". With
// `dropSecond`, a connection's second request is read and the connection
// closed without a reply, as a node does that times out an idle connection
// just as the request arrives. Each reply waits `delay` first.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool dropSecond = false, std::chrono::milliseconds delay = {})
      : dropSecond_(dropSecond), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    accepter_.join();
    std::lock_guard l(mu_);
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  URL url() const { return URL::Parse("http://127.0.0.1:" + std::to_string(port_) + "/x").value(); }
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  std::vector<std::string> connectionHeaders() const {
    std::lock_guard l(mu_);
    return connectionHeaders_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const int id = accepted_++;
      ++open_;
      std::lock_guard l(mu_);
      connections_.emplace_back([this, c, id] { Serve(c, id); });
    }
  }

  void Serve(int c, int id) {
    std::string got;
    char buf[4096];
    for (int n = 0; !stop_;) {
      const size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) == 0) continue;
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      const std::string request = got.substr(0, head);
      got.erase(0, head + 4);
      const bool close = request.find("\r\nConnection: close") != std::string::npos;
      {
        std::lock_guard l(mu_);
        connectionHeaders_.push_back(close ? "close" : "keep");
      }
      if (dropSecond_ && n == 1) break;
      std::this_thread::sleep_for(delay_);
      const std::string body = "c" + std::to_string(id) + "r" + std::to_string(n++);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                (close ? "Connection: close\r\n" : "") + "\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (close) break;
    }
    ::close(c);
    --open_;
  }

  const bool dropSecond_;
  const std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> connectionHeaders_;
};

// Sends GET requests through `client`, with the traces of each collected.
struct Sent {
  std::string body;
  std::vector<std::string> trace;
};
base::Result<Sent> Get(httpClient& client, const URL& url, bool keep) {
  Sent s;
  Request req;
  req.method = "GET";
  req.url = url;
  req.close = !keep;
  req.trace = [&](std::string_view line) { s.trace.emplace_back(line); };
  auto r = client.Do(req);
  if (!r) return base::Fail(r.error());
  s.body = r->body;
  return s;
}

std::shared_ptr<httpClient> Client(bool reuse, size_t maxIdle = 16) {
  HTTPSettings s;
  s.reuse_connections = reuse;
  s.max_idle_per_node = maxIdle;
  return newHTTPClient(s);
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(Connections, ByDefaultEveryRequestHasItsOwn) {
  KeepAliveServer server;
  auto client = Client(false);
  for (int i = 0; i < 3; ++i) {
    auto r = Get(*client, server.url(), false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "c" + std::to_string(i) + "r0");
    EXPECT_THAT(r->trace, ::testing::Contains(HasSubstr("Reused:false")));
  }
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_THAT(server.connectionHeaders(), ::testing::Each("close"));
  EXPECT_TRUE(WaitFor([&] { return server.open() == 0; }));
}

TEST(Connections, ReusedByLaterRequestsAndOtherThreadsWithinTheIdleBound) {
  KeepAliveServer server(false, std::chrono::milliseconds(20));
  auto client = Client(true, 2);
  auto first = Get(*client, server.url(), true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(first->trace, ::testing::Contains(HasSubstr("Reused:false WasIdle:false IdleTime:0s")));
  EXPECT_THAT(first->trace, ::testing::Contains("put conn back in idle pool, err: <nil>"));
  auto second = Get(*client, server.url(), true);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "c0r1");
  EXPECT_THAT(second->trace, ::testing::Contains(HasSubstr("Reused:true WasIdle:true IdleTime:")));
  EXPECT_THAT(second->trace, ::testing::Not(::testing::Contains(HasSubstr("dialing"))));
  // Another thread's request takes the same connection.
  std::thread([&] {
    auto r = Get(*client, server.url(), true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "c0r2");
  }).join();
  EXPECT_EQ(server.accepted(), 1);

  // Six threads at once need several connections; two stay open afterwards.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) ok += Get(*client, server.url(), true).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 30);
  EXPECT_GE(server.accepted(), 3);
  EXPECT_TRUE(WaitFor([&] { return server.open() == 2; })) << server.open() << " open";
  EXPECT_THAT(server.connectionHeaders(), ::testing::Each("keep"));
}

TEST(Connections, KeptConnectionClosedByTheNodeIsReplacedWithinTheRequest) {
  KeepAliveServer server(true);
  auto client = Client(true);
  auto first = Get(*client, server.url(), true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "c0r0");
  // Sent on the kept connection, which closes without answering; the same
  // request goes out again on a new one and succeeds.
  auto second = Get(*client, server.url(), true);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "c1r0");
  EXPECT_THAT(second->trace, ::testing::Contains(HasSubstr("Reused:true")));
  EXPECT_THAT(second->trace,
              ::testing::Contains("kept connection closed by the node; sending again on a new connection"));
  EXPECT_THAT(second->trace, ::testing::Contains(HasSubstr("Reused:false")));
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace drovelkit
