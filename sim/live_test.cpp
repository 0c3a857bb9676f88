// Live writers: samples appended to an account while it is read, rollups
// extended with them, new metrics, and stopping that leaves nothing behind.
#include "sim/live.h"

#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "sim/cluster.h"
#include "sim/rollup.h"
#include "sim/seed.h"
#include "sim/serve.h"
#include "sim/testing.h"

namespace sim {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name must match the cluster=live that the seed and live specs below carry.
std::unique_ptr<Cluster> StartCluster(StoreKind store) {
  ClusterSettings s;
  s.name = "live";
  s.store = store;
  auto c = Cluster::Start(s, Serve);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Seeds ten minutes of data ending at end_s, including a histogram and a rollup-only metric that a
// live writer has to pass over. The function returns void because ASSERT_TRUE leaves the function
// it stands in; a failure ends this helper, not the test that called it.
void SeedAccount(Cluster& c, int64_t account, int64_t end_s) {
  auto seed = ParseSeedSpec(fmt::format(
      "cluster=live account={} seed={} end={} span=10m interval=1m text_interval=2m numeric=2 text=1 histogram=1 "
      "numeric_histogram=0 numeric_text=1 rollup_only=1 special=false",
      account, account, end_s));
  ASSERT_TRUE(seed) << seed.error().message();
  ASSERT_TRUE(SeedCluster(c, *seed));
}

// Builds the settings from the text form, so the tests exercise its parser as well.
LiveSettings Live(const std::string& spec) {
  auto l = ParseLiveSpec("cluster=live " + spec);
  EXPECT_TRUE(l) << spec << ": " << l.error().message();
  return *l;
}

// Keeps the snapshots as they were at the call, so that two calls can be compared to see what was
// written between them.
std::map<MetricKey, NodeStore::Snapshot> Account(const Cluster& c, int64_t account) {
  std::map<MetricKey, NodeStore::Snapshot> out;
  for (const auto& m : c.AllMetrics()) {
    if (m.data->account_id == account) out.emplace(m.key, m.data);
  }
  return out;
}

// The stored rollup slot at `t` (NNT slot or NNTBS entry), as a datum.
std::optional<Datum> StoredAt(const MetricData& d, uint64_t period, uint64_t t) {
  // Looks among the slots first and then in the blocks, so one helper serves both store kinds. An
  // absent block entry counts as no slot.
  auto it = d.rollups.find(period);
  if (it == d.rollups.end()) return std::nullopt;
  for (const auto& [st, slot] : it->second.slots) {
    if (st == t) return DatumFromSlot(slot);
  }
  // The entry's index is its distance from the block's start in periods: in a block starting at
  // 7200 with period 60, time 7380 is entry 3.
  auto b = it->second.blocks.find(BlockFloor(t, period));
  if (b == it->second.blocks.end() || b->second.data[(t - b->first) / period].IsAbsent()) return std::nullopt;
  return b->second.data[(t - b->first) / period];
}

TEST(Live, ExtendsRawTextAndRollupsOfTheAccountOnEveryOwner) {
  // The two kinds take different branches in ExtendRollups: one puts slots, the other merges
  // blocks.
  for (StoreKind store : {StoreKind::kNNT, StoreKind::kNNTBS}) {
    SCOPED_TRACE(StoreKindName(store));
    auto c = StartCluster(store);
    const int64_t end_s = NowMs() / 1000;
    SeedAccount(*c, 1, end_s);
    // A second account that no writer is given, compared at the end to show that it did not
    // change.
    SeedAccount(*c, 2, end_s);
    const auto before = Account(*c, 1);
    const auto other = Account(*c, 2);

    // In 400 ms this leaves room for about twenty raw rounds and six text rounds. The checks below
    // ask only for more than zero, so a slow machine does not fail them.
    const int64_t id = c->live().Add(*c, Live("account=1 interval=20ms text_interval=60ms"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const LiveCounters done = *c->live().Stop(id);
    EXPECT_GT(done.samples, 0u);
    EXPECT_GT(done.texts, 0u);
    EXPECT_EQ(done.created, 0u);
    // The seed ends on a whole second at or before the start, so live samples lie at or after it.
    EXPECT_GE(done.last_ms, end_s * 1000);

    const auto after = Account(*c, 1);
    ASSERT_EQ(after.size(), before.size());
    uint64_t samples = 0, texts = 0;
    for (const auto& [key, was] : before) {
      SCOPED_TRACE(key.name);
      const MetricData& now = *after.at(key);
      // Every owner holds the same samples.
      for (int o : c->Owners(key.uuid, key.name)) {
        // Reads each owning node's own store, since the snapshot shows one view of the metric.
        auto held = c->node(static_cast<size_t>(o)).store().Get(key);
        EXPECT_EQ(held->raw.times, now.raw.times);
        EXPECT_EQ(held->texts.times, now.texts.times);
      }
      if (was->raw.empty() && was->texts.empty()) {
        // Histograms and rollups without samples are left alone.
        EXPECT_EQ(now.raw.size() + now.texts.size(), 0u);
        EXPECT_EQ(now.histograms.times, was->histograms.times);
        continue;
      }
      // Growth is added once per metric, not once per owner, to match the writer's counters, which
      // count a sample once however many nodes store it.
      samples += now.raw.size() - was->raw.size();
      texts += now.texts.size() - was->texts.size();
      const int64_t last =
          std::max(now.raw.empty() ? 0 : now.raw.times.back(), now.texts.empty() ? 0 : now.texts.times.back());
      // Each metric got samples up to the last round (text samples come
      // every 60 ms).
      EXPECT_LE(last, done.last_ms);
      // Rounds fall on multiples of their intervals. If the last raw round is at 160, the last
      // text round is at 120, and 120 + 60 still reaches it.
      EXPECT_GE(last + 60, done.last_ms);
      // Its activity reaches its own last sample (a text-only metric's may
      // lie in the second before the writer's last round).
      EXPECT_GE(now.activity.back().second, last / 1000);
      if (was->raw.empty()) continue;
      // The slots the new samples fall in are what the samples give.
      for (uint64_t period : c->settings().numeric_rollups) {
        // Derives the slots afresh from all raw samples, as the reference for what the writer
        // built up tick by tick.
        const SlotSeries derived = DeriveSlots(now.raw, period);
        for (const auto& [t, slot] : derived) {
          // Passes over slots that ended by the last seeded sample. With that sample at 185000 ms
          // and period 60, slot 120 ends at 180000 and is skipped, while slot 180, which can mix
          // seeded and live samples, is checked.
          if (static_cast<int64_t>(t + period) * 1000 <= was->raw.times.back()) continue;
          auto stored = StoredAt(now, period, t);
          ASSERT_TRUE(stored) << period << " " << t;
          EXPECT_EQ(stored->count, slot.count);
          EXPECT_DOUBLE_EQ(stored->d, slot.value.v_double);
        }
      }
    }
    // Equal totals show that no sample was lost or stored without being counted.
    EXPECT_EQ(samples, done.samples);
    EXPECT_EQ(texts, done.texts);
    // Another account is not touched.
    for (const auto& [key, was] : Account(*c, 2)) EXPECT_EQ(was, other.at(key)) << key.name;
    // Nothing is written once the writer has stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The 100 ms pause spans five raw intervals, so a writer still running would have changed
    // something.
    for (const auto& [key, now] : Account(*c, 1)) EXPECT_EQ(now, after.at(key)) << key.name;
  }
}

TEST(Live, CreatesMetricsThatTheTagSearchLists) {
  auto c = StartCluster(StoreKind::kNNTBS);
  const int64_t start_s = NowMs() / 1000;
  // Account 9 was never seeded, so the writer has no targets at first and falls back to a UUID of
  // its own and the tag env:live. Everything in the account is therefore something it created.
  c->live().Add(*c, Live("account=9 interval=30ms text_interval=30ms new_every=60ms"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto stopped = c->live().StopAll();
  ASSERT_EQ(stopped.size(), 1u);
  const LiveCounters& done = stopped.begin()->second;
  // Three are needed to see one metric of each type; about six fit into the time.
  ASSERT_GE(done.created, 3u);

  const auto account = Account(*c, 9);
  ASSERT_EQ(account.size(), done.created);
  for (const auto& [key, data] : account) {
    EXPECT_EQ(data->check_tags, std::vector<std::string>{"env:live"});
  }
  // Numeric, text and both in turn; each keeps receiving samples.
  const std::vector<std::string> types = {"numeric", "text", "numeric,text"};
  // The name holds the writer's id, which is 1 for the first writer of a cluster, and a number
  // counted from 0.
  for (size_t n = 0; n < 3; ++n) {
    auto it = std::find_if(account.begin(), account.end(),
                           [&](const auto& e) { return e.first.name == fmt::format("live.1.{:05}", n); });
    ASSERT_NE(it, account.end()) << n;
    EXPECT_EQ(it->second->Type(), types[n]);
    // A metric with only numbers or only texts gets a single sample when created, so more than one
    // means later rounds reached it.
    EXPECT_GT(it->second->raw.size() + it->second->texts.size(), 1u) << n;
  }
  // Listed by an activity window that starts when the writer did.
  auto r = testing::Get(c->node(0).url(),
                        fmt::format("/find/9/tags?query=and(__name%3A*)&activity_start_secs={}&activity_end_secs={}",
                                    start_s, NowMs() / 1000 + 1));
  ASSERT_EQ(r.status, 200) << r.body;
  simdjson::dom::parser parser;
  simdjson::dom::array listed;
  // simdjson returns an error code that is zero on success, hence ASSERT_FALSE.
  ASSERT_FALSE(parser.parse(r.body).get(listed));
  EXPECT_EQ(listed.size(), done.created);
}

TEST(Live, StartedListedAndStoppedThroughTheControlEndpoint) {
  auto c = StartCluster(StoreKind::kNNT);
  SeedAccount(*c, 1, NowMs() / 1000);
  const std::string url = c->node(1).url();
  simdjson::dom::parser parser;

  // With `late` at one hour, sample times trail the clock by 3,600,000 ms. The check on last_ms
  // asks for 3,590,000, which leaves ten seconds of slack.
  auto started = testing::Post(url, "/_sim/live", R"({"account": 1, "interval": "20ms", "late": "1h"})");
  ASSERT_EQ(started.status, 200) << started.body;
  int64_t id = 0;
  ASSERT_FALSE(parser.parse(started.body)["id"].get(id));
  auto listed = testing::Get(url, "/_sim/live");
  EXPECT_NE(listed.body.find(fmt::format("\"id\":{}", id)), std::string::npos) << listed.body;

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stopped = testing::Send(url, "DELETE", fmt::format("/_sim/live/{}", id));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  simdjson::dom::element counters;
  ASSERT_FALSE(parser.parse(stopped.body).get(counters));
  EXPECT_GT(counters["samples"].get_uint64().value(), 0u);
  // Late samples carry a time an hour behind the clock.
  EXPECT_LE(counters["last_ms"].get_int64().value(), NowMs() - 3'590'000);

  // The first DELETE removed the writer from the set, so the same id is now unknown. Without an id
  // the request stops all writers, and the empty array shows that none was left.
  EXPECT_EQ(testing::Send(url, "DELETE", fmt::format("/_sim/live/{}", id)).status, 404);
  EXPECT_EQ(testing::Send(url, "DELETE", "/_sim/live").body, "[]");
  // A zero interval has to be refused at the request, because the writer divides by it when it
  // works out the next round.
  EXPECT_EQ(testing::Post(url, "/_sim/live", R"({"interval": "0s"})").status, 400);
  EXPECT_EQ(testing::Post(url, "/_sim/live", R"({"cluster": "nowhere"})").status, 404);
}

}  // namespace
}  // namespace sim
