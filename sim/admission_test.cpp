// A node's capacity, its queue and what the requests past them are told.
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "sim/cluster.h"
#include "sim/serve.h"
#include "sim/testing.h"

namespace sim {
// A namespace of its own: a unity build puts this file beside others
// whose file-local helpers have the same names.
namespace admission_test {
namespace {

using testing::Get;
using testing::HttpReply;

std::unique_ptr<Cluster> StartCluster(const std::string& spec) {
  auto settings = ParseClusterSpec(spec);
  EXPECT_TRUE(settings) << spec << ": " << settings.error().message();
  auto c = Cluster::Start(*settings, Serve);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

FaultRule Rule(const std::string& spec) {
  auto f = ParseFaultSpec(spec);
  EXPECT_TRUE(f) << spec << ": " << f.error().message();
  return *f;
}

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// `n` requests to `url` sent side by side, each on its own connection.
std::vector<HttpReply> SideBySide(const std::string& url, int n) {
  std::vector<HttpReply> replies(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { replies[static_cast<size_t>(i)] = Get(url, "/state"); });
  for (auto& t : threads) t.join();
  return replies;
}

int CountStatus(const std::vector<HttpReply>& replies, int status) {
  int n = 0;
  for (const auto& r : replies) n += r.ok && r.status == status;
  return n;
}

TEST(Admission, PastCapacityAndQueueRefusedAtOnceWithRetryAfter) {
  auto c = StartCluster("name=busy capacity=2 queue=1 retry_after=3 service_time=600ms knee=2");
  const auto start = std::chrono::steady_clock::now();
  auto replies = SideBySide(c->node(0).url(), 4);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(CountStatus(replies, 200), 3);
  ASSERT_EQ(CountStatus(replies, 503), 1);
  for (const auto& r : replies) {
    if (r.status != 503) continue;
    EXPECT_EQ(r.Header("Retry-After"), "3");
    EXPECT_EQ(r.body, "cannot handle more concurrent requests");
  }
  EXPECT_GE(took, std::chrono::milliseconds(1200));  // the queued one waited for a place

  auto stats = Get(c->node(1).url(), "/_sim/stats");  // control requests are never held
  ASSERT_EQ(stats.status, 200);
  simdjson::dom::parser p;
  auto node0 = p.parse(stats.body)["clusters"].at(0)["nodes"].at(0);
  EXPECT_EQ(node0["capacity"].get_int64().value(), 2);
  EXPECT_EQ(node0["queued"].get_uint64().value(), 1u);
  EXPECT_EQ(node0["refused"].get_uint64().value(), 1u);
  EXPECT_EQ(node0["peak_in_service"].get_int64().value(), 2);
  EXPECT_EQ(node0["in_service"].get_int64().value(), 0);
  EXPECT_EQ(node0["requests"]["GET /state"].get_uint64().value(), 4u);  // the refused one too

  // Requests held in service and one queued behind them do not keep the
  // cluster from stopping.
  c->AddFault(Rule("kind=hang node=0"));
  std::thread held([&] { SideBySide(c->node(0).url(), 3); });
  ASSERT_TRUE(Eventually([&] { return c->node(0).Counters().waiting == 1; }));
  c->Stop();
  held.join();
}

TEST(Admission, ServiceTimeGrowsPastTheKnee) {
  using std::chrono::microseconds;
  struct Case {
    const char* spec;
    int capacity;  // in force
    int inService;
    microseconds want;
  };
  const Case cases[] = {
      {"name=a service_time=10ms", 0, 50, microseconds(10000)},  // no capacity, no knee
      {"name=a capacity=8 service_time=10ms", 8, 4, microseconds(10000)},
      {"name=a capacity=8 service_time=10ms", 8, 6, microseconds(15000)},
      {"name=a capacity=8 service_time=10ms", 2, 2, microseconds(20000)},  // the knee follows a capacity fault
      {"name=a capacity=8 knee=3 service_time=10ms", 8, 6, microseconds(20000)},
      {"name=a knee=3 service_time=10ms", 0, 6, microseconds(20000)},
      {"name=a capacity=8", 8, 8, microseconds(0)},
  };
  for (const auto& c : cases) {
    auto s = ParseClusterSpec(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(ServiceTime(*s, c.capacity, c.inService), c.want) << c.spec << " in service " << c.inService;
  }
}

TEST(Admission, CapacityDropsInItsWindowAndComesBack) {
  auto c = StartCluster("name=dropping capacity=4 service_time=500ms knee=4");
  c->AddFault(Rule("kind=capacity node=0 scale=0.25 end=1500ms"));
  EXPECT_EQ(c->node(0).Capacity(), 1);
  EXPECT_EQ(c->node(1).Capacity(), 4);
  auto replies = SideBySide(c->node(0).url(), 2);
  EXPECT_EQ(CountStatus(replies, 200), 1);
  EXPECT_EQ(CountStatus(replies, 503), 1);

  ASSERT_TRUE(Eventually([&] { return c->node(0).Capacity() == 4; }));
  EXPECT_EQ(CountStatus(SideBySide(c->node(0).url(), 4), 200), 4);

  // A queued request takes the place a window's end makes, without waiting
  // for one to leave.
  auto queued = StartCluster("name=queued capacity=2 queue=1");
  queued->AddFault(Rule("kind=capacity node=0 capacity=1 end=1s"));
  queued->AddFault(Rule("kind=hang node=0 count=1"));
  const std::string url = queued->node(0).url();
  std::thread hung([&] { Get(url, "/state"); });
  ASSERT_TRUE(Eventually([&] { return queued->node(0).Counters().inService == 1; }));
  auto late = Get(url, "/state");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(queued->node(0).Counters().queued, 1u);
  queued->ClearFaults();  // lets the hung one go
  hung.join();

  // On a cluster without a limit, an absolute capacity sets one; a share of
  // no limit leaves none.
  auto open = StartCluster("name=open");
  open->AddFault(Rule("kind=capacity capacity=3 start=0s end=1h"));
  open->AddFault(Rule("kind=capacity node=1 scale=0.5"));
  EXPECT_EQ(open->node(0).Capacity(), 3);
  EXPECT_EQ(open->node(1).Capacity(), 3);
  open->ClearFaults();
  EXPECT_EQ(open->node(0).Capacity(), 0);
}

}  // namespace
}  // namespace admission_test
}  // namespace sim
