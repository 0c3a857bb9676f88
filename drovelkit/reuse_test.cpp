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
#include "drovelkit/testing_keepalive.h"
#include "drovelkit/testing_server.h"

namespace drovelkit {
namespace {

using ::testing::HasSubstr;
using testing::KeepAliveServer;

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
