// Writes over HTTP: metric batches to "/raw", rollup merge buffers to
// "/nntbs", and what the nodes serve back afterwards.
#include <gtest/gtest.h>
#include <simdjson.h>

#include "wire/plix.h"
#include "wire/nntbs_merge.h"
#include "sim/cluster.h"
#include "sim/codec.h"
#include "sim/serve.h"
#include "sim/testing.h"
#include "sim/venn.h"

namespace sim {
namespace {

using testing::Get;
using testing::Post;
namespace plix = wire::plix;

constexpr char kUUID[] = "0e4f7a76-1b7e-4a63-9b44-7e6de1f7c3b1";
const std::string kBatchType = "application/x-velmora-metric-list-flatbuffer";
const std::string kNNTBSType = "application/drovel-nntbs";

// One record of a batch, with its time in milliseconds. The default account, 9, is the one the
// "/find/9" request asks for.
plix::MetricT Record(const std::string& uuid, const std::string& name, uint64_t ms, plix::MetricValueUnionT value,
                     int32_t account = 9) {
  plix::MetricT m;
  m.Timestamp = ms;
  m.CheckUuid = uuid;
  m.AccountId = account;
  plix::MetricValueT v;
  v.Name = name;
  v.Value = std::move(value);
  m.Value = std::move(v);
  return m;
}

// A union value is a type and a payload that must agree, so the helpers set both together.
plix::MetricValueUnionT Number(double d) { return {plix::MetricValueUnionDoubleValue, plix::DoubleValueT{d}}; }
plix::MetricValueUnionT Text(std::string s) {
  return {plix::MetricValueUnionStringValue, plix::StringValueT{std::move(s)}};
}

// Finishing with the identifier matters, because nodes refuse a body without it. The bytes are
// copied into a string since the builder owns its buffer and goes away on return.
std::string Batch(std::vector<plix::MetricT> records) {
  plix::MetricListT list;
  list.Metrics = std::move(records);
  flatbuffers::FlatBufferBuilder b;
  b.Finish(flatbuffers::Offset<void>(plix::MetricListPack(b, &list)), plix::metricListFileIdentifier);
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// A rollup merge buffer for one metric and period; `values` maps a slot time
// to a double (other entries of a touched block are absent).
std::string Merge(const std::string& uuid, const std::string& name, uint32_t period,
                  const std::map<uint64_t, double>& values) {
  // Keyed by floor, so that values falling in the same block share it and the blocks come out in
  // ascending order.
  std::map<uint64_t, wire::nntbs::NNTBlockT> blocks;
  // One object stands for every empty entry. That works because a filled entry gets a new pointer
  // below and the shared object is never changed.
  auto absent = std::make_shared<wire::nntbs::NumericValueT>(
      wire::nntbs::NumericValueT{wire::nntbs::NumericValueAbsentValue, wire::nntbs::AbsentValueT{true}});
  for (const auto& [t, v] : values) {
    // Integer division rounds down to a block start. For t 7620060 and period 60: 127001 slots,
    // 1000 whole blocks, floor 7620000. The slot index below is then 60 / 60 = 1.
    uint64_t floor = t / period / 127 * period * 127;
    auto& b = blocks[floor];
    // Data is unset only when blocks[floor] has just created the block, so a later value in the
    // same block does not wipe the earlier ones.
    if (!b.Data) {
      b.Version = 1;
      b.BlockFloor = floor;
      b.Data.emplace(127);
      for (auto& d : *b.Data) d.Value = absent;
    }
    auto& d = (*b.Data)[(t - floor) / period];
    d.Count = 1;
    d.Value = std::make_shared<wire::nntbs::NumericValueT>(
        wire::nntbs::NumericValueT{wire::nntbs::NumericValueDoubleValue, wire::nntbs::DoubleValueT{v}});
  }
  // Epoch and Apocalypse are left at their defaults here. The buffer a node serves back has them
  // worked out from its blocks.
  wire::nntbs::NNTT nnt;
  nnt.Period = period;
  nnt.Blocks.emplace();
  for (auto& [f, b] : blocks) nnt.Blocks->push_back(std::move(b));
  wire::nntbs::MetricLocatorT loc;
  auto bytes = ParseUUID(uuid);
  loc.CheckUuid.emplace(bytes->begin(), bytes->end());
  loc.MetricName = name;
  wire::nntbs::MetricInfoT info;
  info.MetricLocator = loc;
  info.AccountId = 9;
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

// The exact reply to a write, final newline included. The doubled braces are fmt's escape for
// single ones: Put(0, 2, 2, 0) starts with {"errors":0,"misdirected":2.
std::string Put(uint64_t errors, uint64_t misdirected, uint64_t records, uint64_t updated) {
  return fmt::format("{{\"errors\":{},\"misdirected\":{},\"records\":{},\"updated\":{}}}\n", errors, misdirected,
                     records, updated);
}

// With forward false, a node that gets a "/raw" write for a metric it does not own counts it as
// misdirected instead of passing it on.
std::unique_ptr<Cluster> Start(StoreKind store = StoreKind::kNNTBS, bool forward = true) {
  ClusterSettings s;
  s.name = "writes";
  s.store = store;
  s.forward_raw = forward;
  auto c = Cluster::Start(s, Serve);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// The lowest-numbered node that does not own the metric. It is -1 when every node does, so the
// tests count on a cluster with more nodes than a metric has owners.
int NonOwner(const Cluster& c, const std::string& uuid, const std::string& name) {
  auto owners = c.Owners(uuid, name);
  for (int i = 0; i < static_cast<int>(c.size()); ++i) {
    if (std::find(owners.begin(), owners.end(), i) == owners.end()) return i;
  }
  return -1;
}

TEST(RawWrite, StoredOnEveryOwnerAndServedBack) {
  auto c = Start();
  const std::string name = "disk/sda read|ST[host:a]";
  const std::string body = Batch({
      Record(kUUID, name, 1500, Number(2.5)),
      Record(kUUID, name, 1700, Number(3.5)),  // two samples within one second
      Record(kUUID, name, 2000, {plix::MetricValueUnionAbsentNumericValue, plix::AbsentNumericValueT{}}),
      Record(kUUID, name, 3000, {plix::MetricValueUnionLongValue, plix::LongValueT{-4}}),
      Record(kUUID, "status", 5000, Text("ok")),
      Record(kUUID, "status", 6000, Text("")),
      Record(kUUID, "status", 7000, {plix::MetricValueUnionAbsentStringValue, plix::AbsentStringValueT{}}),
  });
  // A node that does not own the metric takes the write for the owners.
  const int stranger = NonOwner(*c, kUUID, name);
  auto r = Post(c->node(static_cast<size_t>(stranger)).url(), "/raw", body, kBatchType);
  ASSERT_EQ(r.status, 200) << r.body;
  // Each of the seven records counts once, however many owners store a copy.
  EXPECT_EQ(r.body, Put(0, 0, 7, 7));

  // Looks into each store directly, because a read over HTTP gets its answer from any node and
  // would not show who holds the data.
  for (int i = 0; i < static_cast<int>(c->size()); ++i) {
    auto owners = c->Owners(kUUID, name);
    bool owner = std::find(owners.begin(), owners.end(), i) != owners.end();
    EXPECT_EQ(c->node(static_cast<size_t>(i)).store().Get(MetricKey{kUUID, name}) != nullptr, owner) << i;
  }
  // Read back from any node: milliseconds kept, the absent value as null.
  auto raw = Get(c->node(0).url(), "/raw/" + std::string(kUUID) + "/disk%2Fsda%20read%7CST%5Bhost%3Aa%5D");
  EXPECT_EQ(raw.body, "[[1500,2.5],[1700,3.5],[2000,null],[3000,-4]]");
  auto text = Get(c->node(0).url(), "/raw/text/" + std::string(kUUID) + "/" + Base64Encode("status"));
  EXPECT_EQ(text.body.size(), 3 * (28 + 6) + 2);  // "ok", "", absent

  // Only the numeric metric carries host:a, so "status" must stay out of the result.
  auto found = Get(c->node(1).url(), "/find/9/tags?query=host%3Aa&activity=1&latest=0");
  simdjson::dom::parser p;
  auto items = p.parse(found.body).get_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string_view(items.at(0)["type"].get_string().value()), "numeric");
  // The activity starts at second 1, the one that holds the first sample at 1500 ms.
  EXPECT_EQ(items.at(0)["activity"].at(0).at(0).get_int64().value(), 1);

  auto counters = c->node(static_cast<size_t>(stranger)).Counters();
  // A lower bound: the four records of the numeric metric have to be forwarded, while this node
  // may or may not own "status".
  EXPECT_GE(counters.forwarded, 4u);
  EXPECT_EQ(counters.updated, 7u);
}

TEST(RawWrite, NonOwnerCountsMisdirectedWhenNotForwarding) {
  auto c = Start(StoreKind::kNNTBS, /*forward=*/false);
  const int stranger = NonOwner(*c, kUUID, "m");
  const int owner = c->Owners(kUUID, "m")[0];
  const std::string body = Batch({Record(kUUID, "m", 1000, Number(1)), Record(kUUID, "m", 2000, Number(2))});
  EXPECT_EQ(Post(c->node(static_cast<size_t>(stranger)).url(), "/raw", body, kBatchType).body, Put(0, 2, 2, 0));
  for (size_t i = 0; i < c->size(); ++i) EXPECT_EQ(c->node(i).store().size(), 0u);
  EXPECT_EQ(c->node(static_cast<size_t>(stranger)).Counters().misdirected, 2u);
  // The same body is accepted by an owner, so it was the choice of node and not the records that
  // kept it from being stored.
  EXPECT_EQ(Post(c->node(static_cast<size_t>(owner)).url(), "/raw", body, kBatchType).body, Put(0, 0, 2, 2));
}

TEST(RawWrite, MalformedBodiesAreRefusedWholeAndBadRecordsCounted) {
  auto c = Start();
  const std::string good = Batch({Record(kUUID, "m", 1000, Number(1)), Record(kUUID, "m", 2000, Number(2))});
  std::string wrong_id = good;
  // A FlatBuffer starts with a four-byte root offset followed by its four-byte identifier, so this
  // swaps the identifier and leaves the rest intact.
  wrong_id.replace(4, 4, wire::nntbs::nntMergeFileIdentifier);
  std::string bad_offset = good;
  bad_offset[0] = '\x7f';  // root offset far past the end
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    const char* message;
  };
  // The first three bodies fail on the identifier. The last two still have it at the front, so
  // they get as far as verification. The backslashes are part of the expected text, as the reply
  // holds the message with its quotes escaped.
  const Case cases[] = {
      {"empty", "", kBatchType, "no \\\"VEML\\\" identifier"},
      {"not a buffer", "hello, world", kBatchType, "no \\\"VEML\\\" identifier"},
      {"another identifier", wrong_id, kBatchType, "no \\\"VEML\\\" identifier"},
      {"root out of bounds", bad_offset, kBatchType, "does not verify"},
      {"cut short", good.substr(0, good.size() / 2), kBatchType, "does not verify"},
  };
  for (const auto& k : cases) {
    auto r = Post(c->node(0).url(), "/raw", k.body, k.type);
    EXPECT_EQ(r.status, 400) << k.name;
    EXPECT_NE(r.body.find(k.message), std::string::npos) << k.name << ": " << r.body;
  }
  for (size_t i = 0; i < c->size(); ++i) EXPECT_EQ(c->node(i).store().size(), 0u);
  // Rejections count requests, not records: one for each case.
  EXPECT_EQ(c->node(0).Counters().rejected, std::size(cases));

  // Well-formed, but some records cannot be stored: they count as errors.
  const std::string mixed = Batch({
      Record("not-a-uuid", "m", 1000, Number(1)),
      Record(kUUID, "", 1000, Number(1)),
      Record(kUUID, "t", 1000, Text(std::string(40000, 'x'))),
      Record(kUUID, "m", 1000, {}),
      Record(kUUID, "m", 3000, Number(3)),
  });
  // A bad UUID, an empty name, an overlong text and a record with no value make four errors. The
  // good record beside them is still stored, unlike in a body that fails verification.
  EXPECT_EQ(Post(c->node(0).url(), "/raw", mixed, kBatchType).body, Put(4, 0, 5, 1));
  // The body decides, whatever the media type says.
  EXPECT_EQ(Post(c->node(0).url(), "/raw", good, "text/plain").body, Put(0, 0, 2, 2));
}

TEST(RawWrite, UndercountFaultReportsFewerRecords) {
  auto c = Start();
  // count=1 limits the fault to one request and by=1 takes one off both records and updated, so
  // the second post of the same body reports the full two.
  c->AddFault(*ParseFaultSpec("kind=undercount method=POST path=/raw count=1 by=1"));
  const std::string body = Batch({Record(kUUID, "m", 1000, Number(1)), Record(kUUID, "m", 2000, Number(2))});
  EXPECT_EQ(Post(c->node(0).url(), "/raw", body, kBatchType).body, Put(0, 0, 1, 1));
  EXPECT_EQ(Post(c->node(0).url(), "/raw", body, kBatchType).body, Put(0, 0, 2, 2));
}

TEST(NNTBSWrite, BlocksMergeByFloorAndAreServedBack) {
  auto c = Start();
  const std::string name = "cpu";
  const auto owners = c->Owners(kUUID, name);
  const uint32_t p = 60;
  // A multiple of the block span, 127 * 60 = 7620 seconds, so this time is slot 0 of its block:
  // 7620000.
  const uint64_t floor = 127 * p * 1000;
  // First write: slots 0 and 1 of one block, and one slot of the next block.
  const std::string first = Merge(kUUID, name, p, {{floor, 1.0}, {floor + p, 2.0}, {floor + 127 * p, 3.0}});
  // Each owner gets its own post, since "/nntbs" writes are not passed on from one node to
  // another.
  for (int o : owners) {
    auto r = Post(c->node(static_cast<size_t>(o)).url(), "/nntbs", first, kNNTBSType);
    // A record here is an op, so two blocks with three values still count as one.
    EXPECT_EQ(r.body, Put(0, 0, 1, 1));
  }
  // Second write to the first owner: slot 1 replaced, slot 2 added; the
  // absent entries leave slot 0 alone.
  const std::string second = Merge(kUUID, name, p, {{floor + p, 20.0}, {floor + 2 * p, 30.0}});
  // Sent to one owner only, so that the two copies differ and the reads below show which node
  // answered from its own store.
  EXPECT_EQ(Post(c->node(static_cast<size_t>(owners[0])).url(), "/nntbs", second, kNNTBSType).body, Put(0, 0, 1, 1));

  auto got =
      Get(c->node(static_cast<size_t>(owners[0])).url(), fmt::format("/nntbs/{}/{}/{}", p, kUUID, Base64Encode(name)));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), kNNTBSType);
  // Decoding the served bytes checks the writing side and the reading side against each other.
  auto merge = DecodeRollupMerge(got.body);
  ASSERT_TRUE(merge) << merge.error().message();
  ASSERT_EQ(merge->ops.size(), 1u);
  const RollupOp& op = merge->ops[0];
  EXPECT_EQ(op.key.name, name);
  EXPECT_EQ(op.account_id, 9);
  ASSERT_EQ(op.series.size(), 1u);
  const auto& series = op.series[0];
  EXPECT_EQ(series.epoch, floor);
  // Two blocks of 7620 seconds from 7620000 end at 7635240, well past the last value written.
  EXPECT_EQ(series.apocalypse, floor + 2 * 127 * p);
  ASSERT_EQ(series.blocks.size(), 2u);
  const Block& b = series.blocks[0].second;
  EXPECT_EQ(b.data[0].d, 1.0);
  EXPECT_EQ(b.data[1].d, 20.0);
  EXPECT_EQ(b.data[2].d, 30.0);
  EXPECT_TRUE(b.data[3].IsAbsent());
  EXPECT_EQ(series.blocks[1].second.data[0].d, 3.0);
  // The other owner kept the first write only.
  auto other =
      Get(c->node(static_cast<size_t>(owners[1])).url(), fmt::format("/nntbs/{}/{}/{}", p, kUUID, Base64Encode(name)));
  EXPECT_EQ(DecodeRollupMerge(other.body)->ops[0].series[0].blocks[0].second.data[1].d, 2.0);

  // No data: an empty 404.
  auto none = Get(c->node(0).url(), fmt::format("/nntbs/300/{}/{}", kUUID, Base64Encode(name)));
  // The metric exists, but only at period 60, so there is nothing to serve at 300.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
}

TEST(NNTBSWrite, RefusedWritesStoreNothing) {
  auto c = Start();
  const std::string name = "cpu";
  const size_t owner = static_cast<size_t>(c->Owners(kUUID, name)[0]);
  const size_t stranger = static_cast<size_t>(NonOwner(*c, kUUID, name));
  const std::string good = Merge(kUUID, name, 60, {{7620000, 1.0}});
  // The cluster forwards by default, yet the write is misdirected: that setting covers "/raw"
  // only.
  EXPECT_EQ(Post(c->node(stranger).url(), "/nntbs", good, kNNTBSType).body, Put(0, 1, 1, 0));
  // The time is a block floor for period 77, which leaves the period as the only thing wrong.
  EXPECT_EQ(Post(c->node(owner).url(), "/nntbs", Merge(kUUID, name, 77, {{77 * 127, 1.0}}), kNNTBSType).body,
            Put(1, 0, 1, 0));  // a period the cluster does not keep
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  // Cutting the tail keeps the identifier at the front, so it is verification that has to catch
  // this one.
  std::string truncated = good.substr(0, good.size() - 40);
  const Case cases[] = {
      {"empty", "", "no \\\"VENN\\\" identifier"},
      {"a metric batch", Batch({Record(kUUID, "m", 1, Number(1))}), "no \\\"VENN\\\" identifier"},
      {"cut short", truncated, "does not verify"},
  };
  for (const auto& k : cases) {
    auto r = Post(c->node(owner).url(), "/nntbs", k.body, kNNTBSType);
    EXPECT_EQ(r.status, 400) << k.name;
    EXPECT_NE(r.body.find(k.message), std::string::npos) << k.name << ": " << r.body;
  }
  // Covers the misdirected write and the unknown period as well as the refused bodies.
  for (size_t i = 0; i < c->size(); ++i) EXPECT_EQ(c->node(i).store().size(), 0u) << i;
}

TEST(NNTBSWrite, AnNNTClusterKeepsThemAsNNTSlots) {
  auto c = Start(StoreKind::kNNT);
  const std::string name = "cpu";
  const size_t owner = static_cast<size_t>(c->Owners(kUUID, name)[0]);
  const uint64_t floor = 127 * 60 * 1000;
  // Fills slots 1 and 3 of the block, at 7620060 and 7620180, leaving a gap at slot 2.
  EXPECT_EQ(
      Post(c->node(owner).url(), "/nntbs", Merge(kUUID, name, 60, {{floor + 60, 4.5}, {floor + 180, 5.5}}), kNNTBSType)
          .body,
      Put(0, 0, 1, 1));
  auto file = Get(c->node(owner).url(), fmt::format("/raw/60/{}/{}", kUUID, Base64Encode(name)));
  ASSERT_EQ(file.status, 200);
  auto data = c->node(owner).store().Get(MetricKey{kUUID, name});
  ASSERT_TRUE(data);
  const auto& slots = data->rollups.at(60).slots;
  // Only the two filled entries become slots; the 125 absent ones in the posted block are not
  // stored.
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots.at(floor + 60).value.v_double, 4.5);
  // The file also has an entry for the gap at 7620120, which makes three although the store holds
  // two: 32 + 192 = 224 bytes.
  EXPECT_EQ(file.body.size(), 32u + 64u * 3);  // dense from the first slot to the last
}

}  // namespace
}  // namespace sim
