// The migration's flows against loopback clusters: connect, the raw flow and
// its batch writer, the rollup flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <flatbuffers/flatbuffers.h>

#include "engine/nnt.h"
#include "engine/retry.h"
#include "engine/rollup_read.h"
#include "engine/testing_cluster.h"
#include "libdrovel/writer/nnt_writer.h"
#include "migrate/batch.h"
#include "migrate/nntbs.h"
#include "migrate/raw.h"
#include "migrate/rollup.h"
#include "wire/nntbs_merge.h"
#include "wire/nntbs_read.h"
#include "wire/plix_read.h"

namespace migrate {
namespace {

using engine::clusterContext;
using engine::convertNNTMetricToNNTBS;
using engine::copiedBytes;
using engine::CopiedKind;
using engine::MetricTally;
using engine::ownersWritten;
using engine::RollupBuffer;
using engine::RunRecord;
using engine::setSleepFunc;
using engine::verifyNNTMerge;
using engine::writtenAccount;
using engine::testing::FakeCluster;
using ::testing::HasSubstr;
using ::testing::Not;
namespace nntbs = wire::nntbs;
namespace plix = wire::plix;

constexpr const char* kUUID = "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1";

drovelkit::FindTagsItem Metric(std::string type = "numeric") {
  drovelkit::FindTagsItem m;
  m.UUID = kUUID;
  m.MetricName = "cpu";
  m.Type = std::move(type);
  return m;
}

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    setSleepFunc([](std::chrono::nanoseconds) {});
  }
  void TearDown() override { setSleepFunc(nullptr); }

  static RunRecord Run(clusterContext* source, clusterContext* dest, bool dryRun = false) {
    RunRecord run;
    run.source = source;
    run.dest = dest;
    run.destAccount = writtenAccount((int64_t{1} << 32) + 9);
    run.endTimestamp = 2'000'000'000;
    run.dryRun = dryRun;
    return run;
  }
};

// ---------------------------------------------------------------------------
// connect

TEST_F(Flows, ConnectKeepsOnlyNodesThatAnswerForThemselves) {
  // Node 1's state request is answered with node 0's identity, as when a
  // failed request was passed on to another node: node 1 counts as down.
  FakeCluster cluster(2, 2, nullptr);
  cluster.SetStateIdentity(1, "n0");
  ::testing::internal::CaptureStdout();
  auto ctx = cluster.Connect();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(out, "WARNING: skipping down node in bootstrap: " + cluster.url(1) + "\nnode " + cluster.url(1) +
                     " did not answer its state request (node ID n0 answered)\n");
  ASSERT_EQ(ctx->states().size(), 1u);
  EXPECT_EQ(ctx->NodeID(), "node ID n0");
  // Every metric has both nodes as owners; only the one with a state is used.
  auto owners = ctx->LocateMetric(kUUID, "cpu");
  ASSERT_TRUE(owners.has_value()) << owners.error().message();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0]->GetURL(), cluster.url(0));

  // When the first node is the one that fails, the context's node is the next.
  FakeCluster second(2, 2, nullptr);
  second.SetStateIdentity(0, "n1");
  ::testing::internal::CaptureStdout();
  auto other = second.Connect();
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->NodeID(), "node ID n1");
}

// ---------------------------------------------------------------------------
// The raw flow: sample conversion and the batch writer.

TEST_F(Flows, RecordsByValueKind) {
  auto map = [](std::vector<DatapointEntry> entries) {
    Datapoint d;
    d.kind = Datapoint::Kind::Map;
    d.entries = std::move(entries);
    return d;
  };
  struct Case {
    const char* name;
    std::string type;
    Datapoint value;
    uint8_t kind;       // the union type written
    std::string error;  // when the conversion fails
  } cases[] = {
      {"number", "numeric", Datapoint::Number(2.5), plix::MetricValueUnionDoubleValue, ""},
      {"numeric first in the list", "text,numeric", Datapoint::Number(1), plix::MetricValueUnionDoubleValue, ""},
      {"absent number", "numeric", Datapoint::Absent(), plix::MetricValueUnionAbsentNumericValue, ""},
      {"text", "text", Datapoint::Text("up"), plix::MetricValueUnionStringValue, ""},
      {"histogram", "histogram", map({{"1.5", Datapoint::Number(3)}, {"+20", Datapoint::Number(2.9)}}),
       plix::MetricValueUnionHistogram, ""},
      {"text for a number", "numeric", Datapoint::Text("x"), 0, "Invalid numeric datapoint: x"},
      {"number for a text", "text", Datapoint::Number(1), 0, "Invalid text datapoint: 1"},
      {"map for a text", "text", map({}), 0, "Invalid text datapoint: map[]"},
      {"number for a histogram", "histogram", Datapoint::Number(1), 0, "Invalid histogram datapoint: 1"},
      {"bad bucket", "histogram", map({{"x", Datapoint::Number(1)}}), 0, "Invalid histogram bucket: x"},
      {"bad count", "histogram", map({{"1", Datapoint::Text("many")}}), 0, "Invalid histogram count: many"},
      {"unknown type", "gauge", Datapoint::Number(1), 0, "Invalid metric type: gauge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = plixRecord(Metric(c.type), -7, 1'700'000'000'123, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Timestamp, 1'700'000'000'123u);
    EXPECT_EQ(m->AccountId, -7);
    EXPECT_EQ(m->CheckUuid, kUUID);
    ASSERT_TRUE(m->Value && m->Value->Value);
    EXPECT_EQ(m->Value->Name, "cpu");
    EXPECT_EQ(m->Value->Value->Type, c.kind);
    if (const auto* h = std::get_if<plix::HistogramT>(&m->Value->Value->Value)) {
      ASSERT_TRUE(h->Buckets.has_value());
      uint64_t total = 0;
      for (const auto& b : *h->Buckets) total += b.Count;
      EXPECT_EQ(total, 5u) << "counts are cut to whole samples";
      EXPECT_FALSE(h->Cumulative);
    }
  }
}

// A destination whose nodes confirm every batch by the record count it
// announces, and a source answering raw reads with `rawReply`.
struct RawClusters {
  std::string rawReply = "[]";
  int rawStatus = 200;
  FakeCluster source{1, 1, [this](size_t, httplib::Server& s) {
                       s.Get(R"(/raw/.*)", [this](const httplib::Request&, httplib::Response& res) {
                         res.status = rawStatus;
                         res.set_content(rawReply, "application/json");
                       });
                     }};
  FakeCluster dest{1, 1, [](size_t, httplib::Server& s) {
                     s.Post("/raw", [](const httplib::Request& req, httplib::Response& res) {
                       const std::string n = req.get_header_value("X-Drovel-Datapoints");
                       res.set_content(R"({"errors":0,"misdirected":0,"records":)" + n + R"(,"updated":)" + n + "}",
                                       "application/json");
                     });
                   }};
  std::unique_ptr<clusterContext> src = source.Connect();
  std::unique_ptr<clusterContext> dst = dest.Connect();
};

TEST_F(Flows, RawFlowCarriesMillisecondsAndAbsentValues) {
  RawClusters c;
  ASSERT_TRUE(c.src && c.dst);
  c.rawReply = "[[1500, 2.5], [2999, null], [3000, -1]]";
  flatbuffers::FlatBufferBuilder builder(1024);
  ByteReader reader;
  MetricTally tally;
  const RunRecord run = Run(c.src.get(), c.dst.get());
  ::testing::internal::CaptureStdout();
  auto r = migrateMetricRaw(run, Metric(), builder, reader, tally);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(out, ::testing::MatchesRegex("  raw 1 -> 3 in [0-9.m]+s \\[[0-9]+ B\\]\n"));

  auto posts = c.dest.Seen(0, "POST", "/raw");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.find("Content-Type")->second, "application/x-velmora-metric-list-flatbuffer");
  const plix::MetricList list = plix::GetRootAsMetricList(posts[0].body);
  ASSERT_EQ(list.MetricsLength(), 3u);
  const uint64_t ms[] = {1500, 2999, 3000};
  const uint8_t kinds[] = {plix::MetricValueUnionDoubleValue, plix::MetricValueUnionAbsentNumericValue,
                           plix::MetricValueUnionDoubleValue};
  for (unsigned i = 0; i < 3; ++i) {
    plix::Metric m;
    plix::MetricValue v;
    ASSERT_TRUE(list.Metrics(m, i) && m.Value(v));
    EXPECT_EQ(m.Timestamp(), ms[i]);
    EXPECT_EQ(m.AccountId(), 9) << "the run's account, low 32 bits";
    EXPECT_EQ(v.ValueType(), kinds[i]);
  }
  // The metric's tally holds what was posted, as the run's total does.
  const std::vector<CopiedKind> copied = tally.copied();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].kind, "raw");
  EXPECT_EQ(copied[0].samples, 3);
  EXPECT_EQ(copied[0].bytes, static_cast<int64_t>(posts[0].body.size()));
  EXPECT_EQ(run.counters->totalByteCount.load(), copied[0].bytes);

  // The source's "no data" reply: nothing written, nothing tallied.
  c.rawStatus = 404;
  c.rawReply = "{ \"error\": \"not found\" }\n";
  ::testing::internal::CaptureStdout();
  r = migrateMetricRaw(Run(c.src.get(), c.dst.get()), Metric(), builder, reader, tally);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  no raw data present\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(c.dest.Seen(0, "POST", "/raw").size(), 1u);
  EXPECT_EQ(tally.copied().size(), 1u);
}

// Samples are packed without building records: the bytes posted are those
// the records would have made, for every kind of value.
TEST_F(Flows, RawSamplesPostTheBytesOfTheirRecords) {
  RawClusters c;
  ASSERT_TRUE(c.src && c.dst);
  c.rawReply = "[[0, 0], [1500, 2.5], [2999, null], [3000, -0.0], [4000, 1e308], [5000, -1.5e-300], [5001, null]]";
  flatbuffers::FlatBufferBuilder builder(1024);
  ByteReader reader;
  const RunRecord run = Run(c.src.get(), c.dst.get());
  MetricTally tally;
  drovelkit::FindTagsItem metric = Metric();
  metric.MetricName = "a metric name longer than any short string";
  ::testing::internal::CaptureStdout();
  auto r = migrateMetricRaw(run, metric, builder, reader, tally);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const double values[] = {0, 2.5, 0, -0.0, 1e308, -1.5e-300, 0};
  const uint64_t ms[] = {0, 1500, 2999, 3000, 4000, 5000, 5001};
  std::vector<plix::MetricT> records;
  for (size_t i = 0; i < 7; ++i) {
    const bool absent = i == 2 || i == 6;
    auto m = plixRecord(metric, run.destAccount, ms[i], absent ? Datapoint::Absent() : Datapoint::Number(values[i]));
    ASSERT_TRUE(m.has_value());
    records.push_back(*m);
  }
  ASSERT_TRUE(writeRawMetric(run, records, builder, reader).has_value());
  ::testing::internal::GetCapturedStdout();
  auto posts = c.dest.Seen(0, "POST", "/raw");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body);
}

// A time before the epoch cannot be carried by a record: the metric fails,
// naming the sample, and nothing is written.
TEST_F(Flows, RawTimesBeforeTheEpochAreRefused) {
  RawClusters c;
  ASSERT_TRUE(c.src && c.dst);
  flatbuffers::FlatBufferBuilder builder(1024);
  ByteReader reader;
  MetricTally tally;
  for (const char* reply : {"[[1000, 1], [-1, 1.0]]", "[[1000, 1], [-1700000000000, 1.0]]"}) {
    c.rawReply = reply;
    ::testing::internal::CaptureStdout();
    auto r = migrateMetricRaw(Run(c.src.get(), c.dst.get()), Metric(), builder, reader, tally);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.has_value()) << reply;
    EXPECT_THAT(r.error().message(),
                ::testing::MatchesRegex("Invalid raw sample time of metric cpu at position 1: -[0-9]+ ms"));
    EXPECT_THAT(out, Not(HasSubstr("  raw ")));
  }
  EXPECT_TRUE(c.dest.Seen(0, "POST", "/raw").empty());
  EXPECT_TRUE(tally.copied().empty());
}

TEST_F(Flows, BatchesSplitAtTheTableLimit) {
  RawClusters c;
  ASSERT_TRUE(c.dst);
  // Three tables per numeric record, one for the list: 299,999 records fill
  // a batch; histogram records count their buckets as well.
  auto numeric = [](size_t) { return plixRecord(Metric(), 1, 1000, Datapoint::Number(1)); };
  auto histogram = [](size_t) {
    Datapoint d;
    d.kind = Datapoint::Kind::Map;
    // 997 buckets, each in a bin of its own: 1000 tables per record.
    for (int b = 0; b < 997; ++b) {
      d.entries.push_back({fmt::format("{}e{}", 10 + b % 90, b / 90), Datapoint::Number(1)});
    }
    return plixRecord(Metric("histogram"), 1, 1000, d);
  };
  struct Case {
    const char* name;
    size_t count;
    std::function<base::Result<plix::MetricT>(size_t)> at;
    std::vector<std::string> batches;  // records per batch
  } cases[] = {
      {"numeric at the limit", 299'999, numeric, {"299999"}},
      {"numeric one past it", 300'000, numeric, {"299999", "1"}},
      {"histograms of 1000 tables", 900, histogram, {"899", "1"}},
  };
  flatbuffers::FlatBufferBuilder builder(1024);
  ByteReader reader;
  size_t seen = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RecordSource src{k.count, k.at};
    auto bytes = writeRawMetric(Run(c.src.get(), c.dst.get()), src, builder, reader);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto posts = c.dest.Seen(0, "POST", "/raw");
    std::vector<std::string> counts;
    int64_t total = 0;
    for (size_t i = seen; i < posts.size(); ++i) {
      counts.push_back(posts[i].headers.find("X-Drovel-Datapoints")->second);
      EXPECT_EQ(plix::CheckMetricListBuffer(posts[i].body), wire::BufferCheck::kOk)
          << "every batch passes the receiver's verifier";
      total += static_cast<int64_t>(posts[i].body.size());
    }
    seen = posts.size();
    EXPECT_EQ(counts, k.batches);
    EXPECT_EQ(*bytes, total);
  }
  // kMaxRecordsPerBatch cannot bind first: every record is at least one
  // table and the table cap is the lower one.
  static_assert(kMaxTablesPerBatch < kMaxRecordsPerBatch);
}

// ---------------------------------------------------------------------------
// The rollup flow

// The records of an NNTBS buffer of three slots at period 60, as a source
// node keeps it, with one op per account given (account 0 is not stored).
nntbs::NNTMergeT RollupMerge(const std::vector<int32_t>& accounts = {9}) {
  std::vector<libdrovel::Slot> slots(3, libdrovel::DoubleSlot(1.5, 2));
  auto file = libdrovel::WriteNNT(60, 127 * 60, 130 * 60, slots);
  auto merge = convertNNTMetricToNNTBS(file.value(), Metric(), accounts[0]);
  for (size_t i = 1; i < accounts.size(); ++i) {
    (*merge)->Ops->push_back((*merge)->Ops->front());
    (*merge)->Ops->back().Metric->AccountId = accounts[i];
  }
  return std::move(**merge);
}

std::string Encode(const nntbs::NNTMergeT& merge) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<uint8_t> bytes = nntbs::writeNNTMerge(merge, b);
  return std::string(bytes.begin(), bytes.end());
}

std::string EncodedRollup() { return Encode(RollupMerge()); }

// One source node holding `buffer` at period 60 and `buffer300` at 300
// (empty: nothing); a destination of two nodes that both own every metric and
// confirm each write.
struct RollupClusters {
  std::string buffer = EncodedRollup();
  std::string buffer300;
  std::atomic<int> failWritesOn1{0};  // first writes node 1 refuses
  FakeCluster source{1, 1, [this](size_t, httplib::Server& s) {
                       s.Get(R"(/nntbs/(\d+)/.*)", [this](const httplib::Request& req, httplib::Response& res) {
                         if (req.matches[1] == "60") {
                           res.set_content(buffer, "application/drovel-nntbs");
                         } else if (req.matches[1] == "300" && !buffer300.empty()) {
                           res.set_content(buffer300, "application/drovel-nntbs");
                         } else {
                           res.status = 404;
                         }
                       });
                     }};
  FakeCluster dest{2, 2, [this](size_t i, httplib::Server& s) {
                     s.Post("/nntbs", [this, i](const httplib::Request&, httplib::Response& res) {
                       if (i == 1 && failWritesOn1.fetch_sub(1) > 0) {
                         res.status = 503;
                         return;
                       }
                       res.set_content(R"({"errors":0,"misdirected":0,"records":1,"updated":1})", "application/json");
                     });
                     s.Post("/surrogate/activity_rebuild", [](const httplib::Request&, httplib::Response& res) {
                       res.set_content(R"({"errors":0,"misdirected":0,"records":1,"updated":1})", "application/json");
                     });
                   }};
  std::unique_ptr<clusterContext> src = source.Connect();
  std::unique_ptr<clusterContext> dst = dest.Connect();

  size_t Writes(size_t i) { return dest.Seen(i, "POST", "/nntbs").size(); }
  size_t Rebuilds() { return dest.Seen(0, "POST", "/surrogate").size() + dest.Seen(1, "POST", "/surrogate").size(); }
};

TEST_F(Flows, RollupFlowWritesEachOwnerItsOwnCopyThenRebuilds) {
  RollupClusters c;
  ASSERT_TRUE(c.src && c.dst);
  // Node 1 refuses its first write: the retry goes to node 1 again, never to
  // node 0, which already has its copy.
  c.failWritesOn1 = 1;
  const RunRecord run = Run(c.src.get(), c.dst.get());
  MetricTally tally;
  ::testing::internal::CaptureStdout();
  auto r = migrateMetricNNTBS(run, false, {60, 300}, Metric(), tally);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(out, HasSubstr("  no nntbs 300s data present\n"));
  EXPECT_THAT(out, ::testing::ContainsRegex("  nntbs 60s 7620 -> 7800 in [0-9.m]+s \\[[0-9.]+ k?B\\]\n"));
  EXPECT_THAT(out, HasSubstr("[503] , retrying..\n"));
  EXPECT_EQ(c.Writes(0), 1u);
  EXPECT_EQ(c.Writes(1), 2u);
  for (size_t i : {0, 1}) {
    for (const auto& w : c.dest.Seen(i, "POST", "/nntbs")) {
      EXPECT_EQ(w.body, c.buffer) << "the source's buffer goes on unchanged";
      EXPECT_EQ(w.headers.find("Content-Type")->second, "application/drovel-nntbs");
    }
  }
  EXPECT_EQ(c.Rebuilds(), 1u) << "one rebuild after all periods";
  // The buffer counts once in the summary's total, and once for each owner
  // that took it in the bytes sent (the refused attempt is not counted).
  EXPECT_EQ(run.counters->totalByteCount.load(), static_cast<int64_t>(c.buffer.size()));
  EXPECT_EQ(run.counters->sentByteCount.load(), 2 * static_cast<int64_t>(c.buffer.size()));
}

// A source's buffer reaches the destination naming the destination's account
// in every op, whether the source stored its account or left it out (0).
TEST_F(Flows, RollupFlowWritesTheDestinationAccount) {
  struct Case {
    std::vector<int32_t> source;
    int32_t dest;
    bool inPlace;  // written over where it lies (else encoded again)
  };
  const Case cases[] = {
      {{7}, 5, true}, {{0}, 5, false}, {{7, 0}, 5, false}, {{7}, 0, true}, {{9}, 9, true}, {{-3, 9}, 9, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.source) + " -> " + std::to_string(tc.dest));
    RollupClusters c;
    nntbs::NNTMergeT merge = RollupMerge(tc.source);
    c.buffer = Encode(merge);
    ASSERT_TRUE(c.src && c.dst);
    RunRecord run = Run(c.src.get(), c.dst.get());
    run.destAccount = tc.dest;
    MetricTally tally;
    ::testing::internal::CaptureStdout();
    auto r = migrateMetricNNTBS(run, false, {60}, Metric(), tally);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto writes = c.dest.Seen(0, "POST", "/nntbs");
    ASSERT_EQ(writes.size(), 1u);
    const std::string& body = writes[0].body;
    ASSERT_TRUE(verifyNNTMerge(body).has_value());
    const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(body);
    ASSERT_EQ(root.OpsLength(), tc.source.size());
    nntbs::NNTMergeOp op;
    nntbs::MetricInfo info;
    for (size_t i = 0; root.Ops(op, i); ++i) {
      ASSERT_TRUE(op.Metric(info));
      EXPECT_EQ(info.AccountId(), tc.dest);
    }
    // Nothing but the account changes: with every account stored, the bytes
    // are those of the same buffer encoded with the destination's account.
    if (tc.dest != 0) {
      for (nntbs::NNTMergeOpT& op : *merge.Ops) op.Metric->AccountId = tc.dest;
      EXPECT_TRUE(body == Encode(merge));
    }
    if (tc.source == std::vector<int32_t>{tc.dest}) {
      EXPECT_TRUE(body == c.buffer) << "forwarded unchanged";
    }

    // The buffer itself: untouched or written over where it lies, or replaced.
    RollupBuffer buffer(c.buffer);
    const char* before = buffer.view().data();
    ASSERT_TRUE(setNNTMergeAccount(buffer, tc.dest).has_value());
    EXPECT_TRUE(buffer.view() == body);
    EXPECT_EQ(buffer.view().data() == before, tc.inPlace);
  }

  // A buffer that is not one is refused before anything is touched.
  const std::string garbage("\x10\0\0\0VENNgarbage", 15);
  RollupBuffer bad(garbage);
  EXPECT_FALSE(setNNTMergeAccount(bad, 5).has_value());
  EXPECT_EQ(bad.view(), garbage);
}

// Each period's task tallies the slots holding a value it wrote (not the
// absent ones that fill its blocks), its buffer's bytes and the owners that
// took it; the kinds sum to the run's byte total. A dry run tallies what it
// built and no owner.
TEST_F(Flows, RollupFlowTalliesEachPeriodItWrote) {
  RollupClusters c;
  const std::vector<libdrovel::Slot> five(5, libdrovel::DoubleSlot(2.5, 3));
  c.buffer300 =
      Encode(**convertNNTMetricToNNTBS(libdrovel::WriteNNT(300, 127 * 300, 132 * 300, five).value(), Metric(), 9));
  ASSERT_TRUE(c.src && c.dst);
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "run");
    const RunRecord run = Run(c.src.get(), c.dst.get(), dryRun);
    MetricTally tally;
    ::testing::internal::CaptureStdout();
    // The destination's order of periods; the tally lists them shortest first.
    auto r = migrateMetricNNTBS(run, false, {300, 60, 3600}, Metric(), tally);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::vector<CopiedKind> copied = tally.copied();
    ASSERT_EQ(copied.size(), 2u) << "3600 had no data";
    const int64_t owners = dryRun ? 0 : 2;
    const struct {
      uint64_t period;
      int64_t samples;
      size_t bytes;
    } want[] = {{60, 3, c.buffer.size()}, {300, 5, c.buffer300.size()}};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(copied[i].kind, "rollup");
      EXPECT_EQ(copied[i].period, want[i].period);
      EXPECT_EQ(copied[i].samples, want[i].samples);
      EXPECT_EQ(copied[i].bytes, static_cast<int64_t>(want[i].bytes));
      EXPECT_EQ(copied[i].owners, owners);
    }
    EXPECT_EQ(copiedBytes(copied), run.counters->totalByteCount.load());
    EXPECT_EQ(ownersWritten(copied), 2 * owners);
  }
}

TEST_F(Flows, RollupFlowWithoutDataOrInADryRunWritesNothing) {
  RollupClusters c;
  ASSERT_TRUE(c.src && c.dst);
  // No period has data: no write, no rebuild (the has-rollup flag stays off).
  MetricTally tally;
  ::testing::internal::CaptureStdout();
  auto r = migrateMetricNNTBS(Run(c.src.get(), c.dst.get()), false, {300, 3600}, Metric(), tally);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(out, HasSubstr("  no nntbs 300s data present\n"));
  EXPECT_THAT(out, HasSubstr("  no nntbs 3600s data present\n"));
  EXPECT_EQ(c.Writes(0) + c.Writes(1) + c.Rebuilds(), 0u);
  EXPECT_TRUE(tally.copied().empty());

  // A dry run reads and reports, but neither writes nor rebuilds.
  const RunRecord dry = Run(c.src.get(), c.dst.get(), true);
  ::testing::internal::CaptureStdout();
  r = migrateMetricNNTBS(dry, false, {60}, Metric(), tally);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(out, HasSubstr("  nntbs 60s 7620 -> 7800 in "));
  EXPECT_EQ(c.Writes(0) + c.Writes(1) + c.Rebuilds(), 0u);
  EXPECT_EQ(dry.counters->totalByteCount.load(), static_cast<int64_t>(c.buffer.size()));
}

// A catch-up pass sends of each period only the blocks that reach its cut,
// a block straddling it whole; with none left it writes nothing and asks for
// no rebuild.
TEST_F(Flows, CatchUpRollupsSendTheBlocksFromTheCut) {
  // Three blocks of 127 slots at 60 s: floors 7620, 15240 and 22860.
  std::vector<libdrovel::Slot> slots(3 * 127, libdrovel::DoubleSlot(1.5, 2));
  auto file = libdrovel::WriteNNT(60, 7620, 4 * 7620, slots);
  auto merge = convertNNTMetricToNNTBS(file.value(), Metric(), 9);
  ASSERT_TRUE(merge && *merge);
  const std::string whole = Encode(**merge);
  auto floors = [](const std::string& body) {
    std::vector<uint64_t> out;
    nntbs::NNTMergeOp op;
    nntbs::NNT nnt;
    nntbs::NNTBlock block;
    const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(body);
    for (size_t i = 0; root.Ops(op, i); ++i) {
      for (size_t j = 0; op.Nnt(nnt, j); ++j) {
        for (size_t k = 0; nnt.Blocks(block, k); ++k) out.push_back(block.BlockFloor());
      }
    }
    return out;
  };
  const struct {
    int64_t cut;
    std::vector<uint64_t> sent;  // block floors written; none: nothing written
  } cases[] = {
      {1, {7620, 15240, 22860}},               // every block reaches it: the buffer goes as it is
      {15240, {15240, 22860}},                 // the first block ends where the cut is
      {16620, {15240, 22860}},                 // the second straddles it and goes whole
      {22859, {15240, 22860}},   {30480, {}},  // past the last slot
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cut);
    RollupClusters c;
    c.buffer = whole;
    ASSERT_TRUE(c.src && c.dst);
    RunRecord run = Run(c.src.get(), c.dst.get());
    run.destAccount = 9;
    run.copyFrom = tc.cut;
    MetricTally tally;
    ::testing::internal::CaptureStdout();
    auto r = migrateMetricNNTBS(run, false, {60}, Metric(), tally);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto writes = c.dest.Seen(0, "POST", "/nntbs");
    if (tc.sent.empty()) {
      EXPECT_THAT(out, HasSubstr("  no nntbs 60s data since 30480\n"));
      EXPECT_EQ(writes.size() + c.Rebuilds(), 0u);
      EXPECT_TRUE(tally.copied().empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_TRUE(verifyNNTMerge(writes[0].body).has_value());
    EXPECT_EQ(floors(writes[0].body), tc.sent);
    // Every slot of these blocks holds a value: the tally counts those sent.
    const std::vector<CopiedKind> copied = tally.copied();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].samples, static_cast<int64_t>(127 * tc.sent.size()));
    EXPECT_EQ(copied[0].bytes, static_cast<int64_t>(writes[0].body.size()));
    if (tc.sent.size() == 3) {
      EXPECT_TRUE(writes[0].body == whole) << "a buffer kept whole is not encoded again";
    }
    EXPECT_EQ(c.Rebuilds(), 1u);
  }
}

// A buffer is checked against what was asked before it goes anywhere: a
// source answering the 300 s read with its 60 s buffer, or with another
// metric's, fails the read (after its retries) naming both.
TEST_F(Flows, RollupBuffersOfAnotherPeriodOrMetricAreRefused) {
  FakeCluster source(1, 1, [](size_t, httplib::Server& srv) {
    srv.Get(R"(/nntbs/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(EncodedRollup(), "application/drovel-nntbs");
    });
  });
  auto src = source.Connect();
  ASSERT_TRUE(src);
  ::testing::internal::CaptureStdout();
  auto r = readNNTBSMetric(Run(src.get(), nullptr), *src, 60, Metric());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());

  r = readNNTBSMetric(Run(src.get(), nullptr), *src, 300, Metric());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("rollup buffer holds period 60s where 300s was requested for metric cpu"));

  drovelkit::FindTagsItem other = Metric();
  other.MetricName = "mem";
  r = readNNTBSMetric(Run(src.get(), nullptr), *src, 60, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              HasSubstr(fmt::format("rollup buffer holds metric [{}] cpu where [{}] mem was requested", kUUID, kUUID)));
  other = Metric();
  other.UUID = "11111111-2222-3333-4444-555555555555";
  r = readNNTBSMetric(Run(src.get(), nullptr), *src, 60, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("where [11111111-2222-3333-4444-555555555555] cpu was requested"));
  ::testing::internal::GetCapturedStdout();

  // An NNT file states its period in its header: a 60 s file sent for the
  // 300 s read is refused the same way.
  const std::string file =
      libdrovel::WriteNNT(60, 127 * 60, 130 * 60, std::vector<libdrovel::Slot>(3, libdrovel::DoubleSlot(1)))
          .value_or("");
  FakeCluster nntSource(
      1, 1,
      [&](size_t, httplib::Server& srv) {
        srv.Get(R"(/raw/\d+/.*)", [&](const httplib::Request&, httplib::Response& res) {
          res.set_content(file, "application/drovel-nnt");
        });
      },
      true);
  auto nsrc = nntSource.Connect();
  ASSERT_TRUE(nsrc);
  auto n = readNNTMetric(Run(nsrc.get(), nullptr), *nsrc, 60, Metric(), 9);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  n = readNNTMetric(Run(nsrc.get(), nullptr), *nsrc, 300, Metric(), 9);
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error().message(), HasSubstr("rollup buffer holds period 60s where 300s was requested for metric cpu"));
}

// A destination owner whose topology address cannot be used is warned about
// at connect, gets nothing, and is counted as missing the metric's rollups.
TEST_F(Flows, OwnersWithUnusableAddressesAreCountedAsMissingReplicas) {
  RollupClusters c;
  c.dest.SetTopologyAddress(1, "127.0.0.1/x");
  ::testing::internal::CaptureStdout();
  auto dst = c.dest.Connect();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c.src && dst);
  EXPECT_THAT(out, HasSubstr("WARNING: skipping unusable node in topology: node ID n1, address \"127.0.0.1/x\"\n"));
  EXPECT_TRUE(dst->missingReplicas().empty()) << "nothing owed yet";

  MetricTally tally;
  ::testing::internal::CaptureStdout();
  auto r = migrateMetricNNTBS(Run(c.src.get(), dst.get()), false, {60, 300}, Metric(), tally);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 1) << "the metric's one owner that got nothing";
  EXPECT_EQ(c.Writes(0), 1u);
  EXPECT_EQ(c.Writes(1), 0u);
  EXPECT_EQ(ownersWritten(tally.copied()), 1) << "only the owner that took it";
  const std::vector<std::pair<std::string, int64_t>> want{{"127.0.0.1/x", 1}};
  EXPECT_EQ(dst->missingReplicas(), want);

  // A dry run writes nowhere, so it owes nothing.
  ::testing::internal::CaptureStdout();
  r = migrateMetricNNTBS(Run(c.src.get(), dst.get(), true), false, {60}, Metric(), tally);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(dst->missingReplicas(), want);
}

// A failure inside a period task ends the process with the error's own text.
TEST_F(Flows, RollupTaskFailuresEndTheProcessWithTheirOwnText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An NNT source whose file holds a slot of the text type.
  nnt_multitype s{};
  s.type = NNT_TYPE_STRING;
  s.count = 2;
  s.value.v_uint64 = 258;
  const std::vector<libdrovel::Slot> slots{libdrovel::DoubleSlot(1), s};
  const std::string file = libdrovel::WriteNNT(60, 127 * 60, 130 * 60, slots).value_or("");
  FakeCluster source(
      1, 1,
      [&](size_t, httplib::Server& srv) {
        srv.Get(R"(/raw/60/.*)", [&](const httplib::Request&, httplib::Response& res) {
          res.set_content(file, "application/drovel-nnt");
        });
      },
      true);
  FakeCluster dest(1, 1, [](size_t, httplib::Server& srv) {
    srv.Post("/nntbs", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"errors":0,"misdirected":0,"records":2,"updated":1})", "application/json");
    });
  });
  EXPECT_EXIT(
      {
        setSleepFunc([](std::chrono::nanoseconds) {});
        ::testing::internal::CaptureStdout();
        MetricTally tally;
        auto src = source.Connect();
        auto dst = dest.Connect();
        (void)migrateMetricNNTBS(Run(src.get(), dst.get()), true, {60}, Metric(), tally);
      },
      ::testing::ExitedWithCode(1),
      "^ERROR: invalid NNT type: 7 \\[\\{7 2 0 0 \\[2 1 0 0 0 0 0 0\\] 0 0 0 0 0 0 0 0 0 0\\}\\]\n$");

  // A write the destination never confirms: 25 attempts, then the write
  // task's own error.
  FakeCluster nntbsSource(1, 1, [](size_t, httplib::Server& srv) {
    srv.Get(R"(/nntbs/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(EncodedRollup(), "application/drovel-nntbs");
    });
  });
  EXPECT_EXIT(
      {
        setSleepFunc([](std::chrono::nanoseconds) {});
        ::testing::internal::CaptureStdout();
        MetricTally tally;
        auto src = nntbsSource.Connect();
        auto dst = dest.Connect();
        (void)migrateMetricNNTBS(Run(src.get(), dst.get()), false, {60}, Metric(), tally);
      },
      ::testing::ExitedWithCode(1),
      "^ERROR: failed to write nntbs data: the node confirmed 2 of 1 records \\(updated 1, errors 0, misdirected "
      "0\\)\n$");
}

}  // namespace
}  // namespace migrate
