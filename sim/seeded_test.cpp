// Seeded data computed when read answers as the same data stored: every reply
// about every metric, byte for byte, before and after writes to the metrics.
#include "sim/seeded.h"

#include <thread>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "wire/nntbs_merge.h"
#include "wire/plix.h"
#include "sim/cluster.h"
#include "sim/codec.h"
#include "sim/joined.h"
#include "sim/rollup.h"
#include "sim/seed.h"
#include "sim/serve.h"
#include "sim/testing.h"

namespace sim {
namespace seeded_test {

namespace plix = wire::plix;

// Three hours of small metrics, and a big one long enough that its reads
// start from checkpoints.
constexpr char kSeed[] =
    "account=1 seed=5 end=1704067200 span=3h interval=1m text_interval=20m numeric=2 text=1 histogram=1 "
    "numeric_histogram=1 numeric_text=1 rollup_only=5 checks=2 big_metrics=1 big_samples=300000 big_interval=1s";
// The seed's end of 1704067200 s in milliseconds. The writes below are placed around it, so it has
// to change together with `end` in kSeed.
constexpr int64_t kEndMs = 1704067200000;

// Percent-encodes each byte that is not alphanumeric, so "numeric.00000" becomes
// "numeric%2E00000". The loop variable is unsigned because std::isalnum is undefined for negative
// values.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

// A running cluster with what seeding it reported. The struct owns the cluster, which goes away
// with it.
struct Seeded {
  std::unique_ptr<Cluster> cluster;
  SeedReport report;
};

// Two calls that differ only in `computed` give two clusters seeded from the same text. fmt prints
// the bool as "true" or "false", words the `computed` key accepts. The checks are EXPECT because
// ASSERT needs a function returning void.
Seeded Start(StoreKind store, bool computed) {
  ClusterSettings s;
  s.name = "seeded";
  s.store = store;
  auto c = Cluster::Start(s, Serve);
  EXPECT_TRUE(c) << c.error().message();
  auto seed = ParseSeedSpec(fmt::format("cluster=seeded {} computed={}", kSeed, computed));
  EXPECT_TRUE(seed) << seed.error().message();
  auto report = SeedCluster(**c, *seed);
  EXPECT_TRUE(report) << report.error().message();
  return Seeded{std::move(*c), std::move(*report)};
}

// Every reply about the account a client can ask for, by request.
std::map<std::string, std::string> Replies(Cluster& c, const std::vector<SeededMetric>& metrics) {
  // Replies are keyed by node index and path, not by URL, so that the maps of two clusters can be
  // compared entry by entry.
  std::map<std::string, std::string> out;
  auto ask = [&](size_t node, const std::string& path) {
    // The status and the result count header go into the compared text as well, so a difference in
    // either shows up even when the bodies agree.
    auto r = testing::Send(c.node(node).url(), "GET", path, {}, {}, {}, std::chrono::seconds(60));
    out[fmt::format("{} {}", node, path)] =
        fmt::format("{} {}\n{}", r.status, r.Header("X-Drovel-Search-Result-Count"), r.body);
  };
  // The first search asks for activity and latest values. The second limits activity to a window
  // from two hours before the seeded end to 2800 s after it.
  ask(0, "/find/1/tags?query=and(__name:*)&activity=1&latest=1");
  ask(1, "/find/1/tags?query=and(__name:*)&activity_start_secs=1704060000&activity_end_secs=1704070000");
  for (const SeededMetric& m : metrics) {
    const std::string raw = "/raw/" + m.uuid + "/" + Escape(m.name);
    const std::string tail = m.uuid + "/" + Base64Encode(m.name);
    for (size_t node = 0; node < c.size(); ++node) ask(node, raw);  // owners and one that is not
    // The first range ends on a fraction of a second inside the data. The next begins one
    // millisecond past a whole minute, 60 s before the end, and runs beyond the data, which tries
    // the rounding at both bounds.
    ask(0, raw + "?start_ts=1704066000&end_ts=1704066600.5");
    ask(0, raw + "?start_ts=1704067140.001&end_ts=1704070000");
    ask(0, "/raw/text/" + tail);
    // A cluster keeps rollups as NNT or as NNTBS, so at each period one of these two requests asks
    // for the kind it does not keep. Those replies have to match too.
    for (uint64_t period : c.settings().numeric_rollups) {
      ask(0, fmt::format("/raw/{}/{}", period, tail));
      ask(0, fmt::format("/nntbs/{}/{}", period, tail));
    }
  }
  return out;
}

// The sizes are compared first because at() throws for a request the second map lacks. Every
// mismatch is counted, but only the first five are printed, each reply cut to 300 characters.
void ExpectSame(const std::map<std::string, std::string>& stored, const std::map<std::string, std::string>& computed) {
  ASSERT_EQ(stored.size(), computed.size());
  size_t differ = 0;
  for (const auto& [request, reply] : stored) {
    if (computed.at(request) == reply) continue;
    if (++differ <= 5)
      ADD_FAILURE() << request << "\nstored: " << reply.substr(0, 300)
                    << "\ncomputed: " << computed.at(request).substr(0, 300);
  }
  EXPECT_EQ(differ, 0u);
}

// Packs the samples into one flatbuffer message, numbers before texts, whatever their times.
// Timestamps are in milliseconds and the account is 1, the one kSeed names.
std::string Batch(const std::string& uuid, const std::string& name, const std::vector<std::pair<int64_t, double>>& xs,
                  const std::vector<std::pair<int64_t, std::string>>& texts) {
  plix::MetricListT list;
  list.Metrics.emplace();
  auto add = [&](int64_t ms, plix::MetricValueUnionT value) {
    plix::MetricT m;
    m.Timestamp = static_cast<uint64_t>(ms);
    m.CheckUuid = uuid;
    m.AccountId = 1;
    plix::MetricValueT v;
    v.Name = name;
    v.Value = std::move(value);
    m.Value = std::move(v);
    list.Metrics->push_back(std::move(m));
  };
  // The union's type tag is given beside its value and the two have to agree, since the packer
  // picks the table to write by the tag.
  for (const auto& [ms, d] : xs) add(ms, {plix::MetricValueUnionDoubleValue, plix::DoubleValueT{d}});
  for (const auto& [ms, s] : texts) add(ms, {plix::MetricValueUnionStringValue, plix::StringValueT{s}});
  flatbuffers::FlatBufferBuilder b;
  b.Finish(flatbuffers::Offset<void>(plix::MetricListPack(b, &list)), plix::metricListFileIdentifier);
  // Copied into a string because the builder frees its buffer on return.
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// One block at period 300 over the seeded data's last block: a slot the seed
// holds replaced, one more after it, the others absent.
std::string Merge(const std::string& uuid, const std::string& name) {
  // `floor` is the start of the block that holds the slot 600 s before the seeded end.
  constexpr uint64_t kPeriod = 300;
  const uint64_t floor = BlockFloor(kEndMs / 1000 - 600, kPeriod);
  wire::nntbs::NNTBlockT block;
  block.Version = 3;
  block.BlockFloor = floor;
  block.Data.emplace(kEntriesInABlock);
  // Every slot gets an explicit absent value first, so only the two slots filled below carry data.
  for (auto& d : *block.Data) {
    d.Value = std::make_shared<wire::nntbs::NumericValueT>(
        wire::nntbs::NumericValueT{wire::nntbs::NumericValueAbsentValue, wire::nntbs::AbsentValueT{true}});
  }
  // Both times index the block directly, so both must lie in the block that starts at `floor`.
  // They are 900 s apart, which at period 300 puts the second three slots after the first.
  for (uint64_t t : {kEndMs / 1000 - 600, kEndMs / 1000 + 300}) {
    auto& d = (*block.Data)[(t - floor) / kPeriod];
    d.Count = 7;
    d.Value = std::make_shared<wire::nntbs::NumericValueT>(
        wire::nntbs::NumericValueT{wire::nntbs::NumericValueDoubleValue, wire::nntbs::DoubleValueT{42.5}});
  }
  wire::nntbs::NNTT nnt;
  nnt.Period = kPeriod;
  nnt.Blocks.emplace();
  nnt.Blocks->push_back(std::move(block));
  wire::nntbs::MetricLocatorT loc;
  // The locator carries the UUID as its parsed bytes, not as text.
  auto bytes = ParseUUID(uuid);
  loc.CheckUuid.emplace(bytes->begin(), bytes->end());
  loc.MetricName = name;
  wire::nntbs::MetricInfoT info;
  info.MetricLocator = loc;
  info.AccountId = 1;
  wire::nntbs::NNTMergeOpT op;
  op.Metric = info;
  op.Nnt.emplace();
  op.Nnt->push_back(std::move(nnt));
  wire::nntbs::NNTMergeT merge;
  merge.Ops.emplace();
  merge.Ops->push_back(std::move(op));
  flatbuffers::FlatBufferBuilder b;
  auto out = wire::nntbs::writeNNTMerge(merge, b);
  return std::string(out.begin(), out.end());
}

// Returns a reference into `metrics`, which must outlive it. A missing name throws, so a changed
// seed text fails the test at once.
const SeededMetric& Named(const std::vector<SeededMetric>& metrics, std::string_view name) {
  for (const auto& m : metrics) {
    if (m.name == name) return m;
  }
  throw std::runtime_error("no such seeded metric");
}

// What the account's writers do to both forms alike: raw and text samples
// over seeded ones and after them, a rollup merge, samples appended as a
// live writer appends them (rollups derived again), activity rebuilt.
void Write(Cluster& c, const std::vector<SeededMetric>& metrics) {
  // Both clusters must get the same writes in the same order, so all times and values here are
  // constants.
  const SeededMetric& numeric = Named(metrics, "numeric.00000");
  const SeededMetric& text = Named(metrics, "numtext.00000");
  EXPECT_EQ(testing::Post(c.node(0).url(), "/raw",
                          Batch(numeric.uuid, numeric.name,
                                {{kEndMs - 1800000, -1.5}, {kEndMs - 1799999, 2.25}, {kEndMs + 5000, 3.0}}, {}))
                .status,
            200);
  // Sent through node 1, while the numeric batch went through node 0. The first time lies three
  // text intervals of 20 minutes before the end, the second one second after it.
  EXPECT_EQ(
      testing::Post(c.node(1).url(), "/raw",
                    Batch(text.uuid, text.name, {}, {{kEndMs - 3 * 1200000, "replaced"}, {kEndMs + 1000, "after"}}))
          .status,
      200);
  const SeededMetric& rolled = Named(metrics, "numeric.00001");
  // The merge is posted to each owner in turn, unlike the raw batches, which were given to a
  // single node.
  for (int o : c.Owners(rolled.uuid, rolled.name)) {
    EXPECT_EQ(testing::Post(c.node(static_cast<size_t>(o)).url(), "/nntbs", Merge(rolled.uuid, rolled.name)).status,
              200);
  }
  for (const char* name : {"big.00000", "numeric.00000"}) {
    const SeededMetric& m = Named(metrics, name);
    // Kept in time order, because front() and back() serve below as the earliest and latest time.
    // The middle sample has no value.
    std::vector<std::pair<int64_t, std::optional<double>>> numbers = {
        {kEndMs - 500, 7.0}, {kEndMs + 1000, std::nullopt}, {kEndMs + 61000, 9.5}};
    for (int o : c.Owners(m.uuid, m.name)) {
      c.StoreOf(static_cast<size_t>(o)).Mutate(MetricKey{m.uuid, m.name}, [&](MetricData& d) {
        d.raw.Put(numbers);
        // Rollups are derived again from the earliest new sample on. The last argument is a
        // constant and not a clock reading, so that both clusters are given the same one.
        ExtendRollups(d, c.settings().numeric_rollups, c.settings().store == StoreKind::kNNT, numbers.front().first,
                      1704067300000000);
        // Activity is in whole seconds: the samples reach from 1704067199, half a second before
        // the end rounded down, to 1704067261.
        d.AddActivity(numbers.front().first / 1000, numbers.back().first / 1000);
      });
    }
  }
  // Comes after all the other writes, so that the rebuild finds them in place.
  for (const SeededMetric& m : metrics) {
    const std::string body = fmt::format(R"([{{"check_uuid":"{}","metric_name":"{}"}}])", m.uuid, m.name);
    for (int o : c.Owners(m.uuid, m.name)) {
      testing::Post(c.node(static_cast<size_t>(o)).url(), "/surrogate/activity_rebuild", body);
    }
  }
}

TEST(SeededData, ComputedAnswersAsStoredBeforeAndAfterWrites) {
  for (StoreKind store : {StoreKind::kNNT, StoreKind::kNNTBS}) {
    SCOPED_TRACE(StoreKindName(store));
    Seeded stored = Start(store, false);
    Seeded computed = Start(store, true);
    const std::vector<SeededMetric>& metrics = stored.report.metrics;
    // Computed seeding reports a count but no list. The stored cluster's list serves for both, as
    // the same seed gives the same names and UUIDs.
    ASSERT_EQ(computed.report.count, metrics.size());
    EXPECT_TRUE(computed.report.metrics.empty());
    // Computed metrics hold no samples of their own.
    const SeededMetric& big = Named(metrics, "big.00000");
    auto held = computed.cluster->Find(MetricKey{big.uuid, big.name});
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->raw.empty());
    // The count is big_samples from kSeed.
    EXPECT_EQ(stored.cluster->Find(MetricKey{big.uuid, big.name})->raw.size(), 300000u);

    ExpectSame(Replies(*stored.cluster, metrics), Replies(*computed.cluster, metrics));
    Write(*stored.cluster, metrics);
    Write(*computed.cluster, metrics);
    ExpectSame(Replies(*stored.cluster, metrics), Replies(*computed.cluster, metrics));
  }
}

TEST(SeededData, ALiveWriterExtendsComputedMetrics) {
  Seeded computed = Start(StoreKind::kNNTBS, true);
  Cluster& c = *computed.cluster;
  MetricKey key;
  // The report of a computed account lists no metrics, so the key is looked up in the cluster
  // itself.
  for (const ClusterMetric& m : c.AllMetrics()) {
    if (m.key.name == "numeric.00000") key = m.key;
  }
  ASSERT_FALSE(key.uuid.empty());
  const std::string raw = "/raw/" + key.uuid + "/" + Escape(key.name);
  // Reads the metric through node 0 and returns the time of each sample. simdjson's get returns an
  // error code that is zero on success, hence EXPECT_FALSE.
  auto samples = [&] {
    simdjson::dom::parser parser;
    simdjson::dom::array a;
    auto r = testing::Get(c.node(0).url(), raw);
    EXPECT_FALSE(parser.parse(r.body).get(a));
    std::vector<int64_t> times;
    for (auto s : a) times.push_back(s.at(0).get_int64().value());
    return times;
  };
  const std::vector<int64_t> before = samples();
  // Three hours at one sample a minute: 3 * 60 = 180.
  ASSERT_EQ(before.size(), 180u);

  LiveSettings live;
  live.cluster = c.name();
  live.interval = std::chrono::milliseconds(20);
  const int64_t id = c.live().Add(c, live);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The writer is stopped before the second read, so its counters are final and last_ms is the
  // time of the newest sample.
  const LiveCounters done = *c.live().Stop(id);
  ASSERT_GT(done.samples, 0u);

  // The seeded samples, then the writer's.
  const std::vector<int64_t> after = samples();
  ASSERT_GT(after.size(), before.size());
  // The earlier times must reappear unchanged as a prefix, since the writer may only add after
  // them.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(after.back(), done.last_ms);
}

TEST(SeededData, SizesAsked) {
  struct Case {
    const char* spec;
    int64_t metrics;  // 0: refused
    bool computed = false;
  };
  // The sum in the sixth case is numeric, the five other counted kinds at their defaults, eight
  // special metrics and two big ones. With metrics=12 the special and big ones use up the whole
  // total, which is still accepted.
  const Case cases[] = {
      {"metrics=1000000", 1000000, true},
      {"metrics=1000 special=false numeric=3 text=1 histogram=0 numeric_histogram=0 numeric_text=0 rollup_only=0",
       1000},
      {"metrics=20000", 20000},
      {"metrics=20001", 20001, true},
      {"metrics=20001 computed=false", 20001},
      {"numeric=1 big_metrics=2", 1 + 4 + 2 + 2 + 2 + 2 + 8 + 2, true},
      {"metrics=12 big_metrics=4", 12, true},
      {"metrics=7", 0},  // below the special names
      {"metrics=100 numeric=0 text=0 histogram=0 numeric_histogram=0 numeric_text=0 rollup_only=0", 0},
      {"big_metrics=1 big_samples=0", 0},
      {"big_metrics=1 big_samples=2000000000 big_interval=1s", 0},  // before 1970
      {"computed=maybe", 0},
  };
  for (const Case& c : cases) {
    auto s = ParseSeedSpec(fmt::format("cluster=x end=1704067200 {}", c.spec));
    // A refused spec yields no settings, so the loop goes on before the count is looked at.
    ASSERT_EQ(s.has_value(), c.metrics > 0) << c.spec;
    if (!s) continue;
    EXPECT_EQ(SeedMetricCount(*s), c.metrics) << c.spec;
    EXPECT_EQ(SeedComputed(*s), c.computed) << c.spec;
  }
  // The mix kept: numeric three times text.
  auto s = ParseSeedSpec(
      "cluster=x metrics=1000 special=false numeric=3 text=1 histogram=0 numeric_histogram=0 numeric_text=0 "
      "rollup_only=0");
  // The weights add up to 4, so the shares are 3 * 1000 / 4 = 750 and 1000 / 4 = 250. Nothing is
  // left over, and the result does not depend on how remainders are handed out.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->numeric, 750);
  EXPECT_EQ(s->text, 250);
}

}  // namespace seeded_test
}  // namespace sim
