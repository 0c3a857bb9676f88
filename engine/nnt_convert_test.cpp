// Conversion of NNT files into rollup merge records and buffers.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libdrovel/writer/nnt_writer.h"
#include "engine/nnt.h"
#include "wire/nntbs_read.h"
#include "engine/run.h"

namespace engine {
namespace {

// The usual period in seconds. Slot times in these tests are counted in periods and multiplied by
// it where a file or a record needs seconds.
constexpr uint32_t P = 60;
constexpr const char* kConvertUUID = "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1";
// The same UUID as kConvertUUID, as the 16 bytes the record must carry.
const uint8_t kUUIDBytes[16] = {0x0f, 0x7c, 0xbd, 0x0b, 0x3c, 0x3e, 0x4c, 0x41,
                                0x9c, 0xf3, 0x5b, 0x8e, 0xf5, 0xc5, 0xa3, 0xb1};

// Wall-clock time, to compare with the creation time stamped on blocks.
uint64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file with period P from `first` to `end` (both in periods) whose slot at
// time t holds the double t / P, except the `holes`.
std::string Series(uint64_t first, uint64_t end, const std::set<uint64_t>& holes = {}, uint32_t period = P) {
  std::vector<libdrovel::Slot> slots;
  for (uint64_t i = first; i < end; i++) {
    // A hole keeps its place in the list as an empty slot, so the slots after it stay at their own
    // times.
    if (holes.count(i)) {
      slots.push_back(std::nullopt);
    } else {
      // The value is the slot's own number, so an entry placed one position off shows up as a
      // wrong value.
      slots.push_back(libdrovel::DoubleSlot(double(i)));
    }
  }
  auto bytes = libdrovel::WriteNNT(period, first * period, end * period, slots);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the caller gets an empty file.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

drovelkit::FindTagsItem ConvertMetric(std::string uuid = kConvertUUID) {
  drovelkit::FindTagsItem m;
  m.UUID = std::move(uuid);
  m.MetricName = "cpu|ST[env:prod]";
  m.Type = "numeric";
  // Differs from the accounts the tests pass in, so a record that took its account from the metric
  // would be noticed.
  m.AccountID = 99;
  return m;
}

// A value record as text, to compare records.
std::string Describe(const nntbs::NumericValueT& v) {
  // One overload for each alternative of the value; std::visit does not compile when one is left
  // uncovered.
  struct {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(const nntbs::IntValueT& x) const { return "int " + std::to_string(x.V); }
    std::string operator()(const nntbs::UintValueT& x) const { return "uint " + std::to_string(x.V); }
    std::string operator()(const nntbs::LongValueT& x) const { return "long " + std::to_string(x.V); }
    std::string operator()(const nntbs::UlongValueT& x) const { return "ulong " + std::to_string(x.V); }
    std::string operator()(const nntbs::DoubleValueT& x) const { return "double " + std::to_string(x.V); }
    std::string operator()(const nntbs::AbsentValueT& x) const { return "absent " + std::to_string(x.V); }
    std::string operator()(const nntbs::NullValueT& x) const {
      return "null " + std::to_string(x.V) + " " + std::to_string(x.OrigType);
    }
  } text;
  // The type tag is printed beside the held value, so a record whose tag and value disagree does
  // not compare equal to a right one.
  return std::to_string(int(v.Type)) + ": " + std::visit(text, v.Value);
}

// A reference into `merge`, which has to outlive it. at() throws if the op or the rollup is
// lacking.
const nntbs::NNTT& Series0(const nntbs::NNTMergeT& merge) { return merge.Ops->at(0).Nnt->at(0); }

bool IsAbsent(const nntbs::NNTDatumT& d) {
  // The type is tested before std::get, which would throw on another alternative.
  return d.Value && d.Value->Type == nntbs::NumericValueAbsentValue &&
         std::get<nntbs::AbsentValueT>(d.Value->Value).V && d.Count == 0;
}

// Every block holds 127 entries; the entry at time t is the file's slot when
// first <= t < stop (all in periods), else absent.
void ExpectBlocks(const nntbs::NNTMergeT& merge, const std::vector<uint64_t>& floors, uint64_t first, uint64_t stop,
                  uint32_t period = P) {
  // For floors 127, 254, 381 with first 128 and stop 428: entry 0 of the first block is time 127
  // and absent, entry 46 of the last is time 427 and holds 427, and entries 47 to 126 after it are
  // absent.
  const auto& blocks = *Series0(merge).Blocks;
  ASSERT_EQ(blocks.size(), floors.size());
  for (size_t b = 0; b < blocks.size(); b++) {
    SCOPED_TRACE(::testing::Message() << "block " << b);
    EXPECT_EQ(blocks[b].BlockFloor, floors[b] * period);
    // Holds for the last block too: a partly filled block is padded to its full length.
    ASSERT_EQ(blocks[b].Data->size(), 127u);
    for (size_t i = 0; i < 127; i++) {
      const nntbs::NNTDatumT& d = (*blocks[b].Data)[i];
      uint64_t t = floors[b] + i;
      if (t >= first && t < stop) {
        ASSERT_TRUE(d.Value && d.Value->Type == nntbs::NumericValueDoubleValue) << "entry " << i;
        EXPECT_EQ(std::get<nntbs::DoubleValueT>(d.Value->Value).V, double(t)) << "entry " << i;
        EXPECT_EQ(d.Count, 1u);
      } else {
        EXPECT_TRUE(IsAbsent(d)) << "entry " << i;
      }
    }
  }
}

TEST(NNTConvert, WorkedExample) {
  // The clock is read on both sides of the conversion, so the creation time can be checked against
  // a range.
  uint64_t before = NowSeconds();
  auto got = convertNNTMetricToNNTBS(Series(128, 428), ConvertMetric(), 7);
  uint64_t after = NowSeconds();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const nntbs::NNTMergeT& merge = **got;
  // The 300 slots fall into the blocks as 126 + 127 + 47, since one lead entry takes the first
  // place of the first block.
  ExpectBlocks(merge, {127, 254, 381}, 128, 428);

  const nntbs::NNTT& nnt = Series0(merge);
  // The epoch is the time of the first slot, 128, and not the floor of its block, 127.
  EXPECT_EQ(nnt.Epoch, 128u * P);
  EXPECT_EQ(nnt.Apocalypse, 428u * P);
  EXPECT_EQ(nnt.Period, P);
  for (const nntbs::NNTBlockT& b : *nnt.Blocks) {
    EXPECT_EQ(b.Type, nntbs::BlockTypeAll);
    EXPECT_EQ(b.Crc, 0u);
    EXPECT_EQ(b.Version, 1u);
    EXPECT_GE(b.CreationUs, before);  // seconds, not microseconds
    EXPECT_LE(b.CreationUs, after);
  }
  // The 80 trailing absent entries of the last block share one value record;
  // converted slots each have their own.
  const auto& last = *nnt.Blocks->back().Data;
  // Compares pointers, not contents: entries 48 to 126 refer to the same record as entry 47.
  for (size_t i = 48; i < 127; i++) EXPECT_EQ(last[i].Value, last[47].Value);
  EXPECT_NE(last[0].Value, last[1].Value);
  // The lead and the tail are filled by separate calls, each with a shared record of its own.
  EXPECT_NE((*nnt.Blocks->front().Data)[0].Value, last[47].Value) << "one shared value per fill";
}

TEST(NNTConvert, WalkBoundaries) {
  // The cases sit on the edges of the walk. From 130 the lead is 3 and 124 slots end exactly at
  // 254, so no second block may follow. From 127 to 255 the last slot opens a block of one value
  // and 126 absent entries. With a hole at 254 the first block is already complete and the walk
  // ends before a second begins, so the hole at 300 is never reached.
  struct {
    const char* name;
    uint64_t first, end;
    std::set<uint64_t> holes;
    std::vector<uint64_t> floors;  // empty: no data
    uint64_t stop;                 // where the walk ends
  } cases[] = {
      {"first slot on a block boundary: no lead", 254, 300, {}, {254}, 300},
      {"127 - lead slots: one block, no second", 130, 254, {}, {127}, 254},
      {"a whole block from its floor", 127, 254, {}, {127}, 254},
      {"one slot past a whole block", 127, 255, {}, {127, 254}, 255},
      {"a hole stops the walk", 128, 428, {138}, {127}, 138},
      {"a hole at the next block's first slot", 128, 428, {254, 300}, {127}, 254},
      {"first slot at time 0", 0, 3, {}, {0}, 3},
      {"no slot at the first time", 128, 428, {128}, {}, 0},
      {"first time not below the end", 128, 128, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = convertNNTMetricToNNTBS(Series(c.first, c.end, c.holes), ConvertMetric(), 7);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // No floors stands for a conversion that succeeds but has nothing to write, which is a none
    // and not an error.
    if (c.floors.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    ExpectBlocks(**got, c.floors, c.first, c.stop);
    // With a hole at 138 the values stop there, yet the end stays at 428 periods.
    EXPECT_EQ(Series0(**got).Apocalypse, c.end * P) << "the file's end, not the walk's";
  }
}

TEST(NNTConvert, TypeMapping) {
  // The fields checked below hold different numbers, so a field copied from its neighbour gives a
  // wrong value.
  nnt_multitype full{};
  full.count = 5;
  full.stddev_present = 1;
  full.stddev = 1.5f;
  full.min = -100;
  full.max = 100;
  full.derivative = 2;
  full.derivative_stddev = 3;
  full.derivative_min = -7;
  full.derivative_max = 7;
  full.counter = 4;
  full.counter_stddev = 6;
  full.counter_min = -8;
  full.counter_max = 8;

  // Each case starts from a copy of `full` and sets its type and one member of the value; the
  // absent and null cases leave the value at zero.
  auto with = [&](nnt_type_t type, auto set) {
    nnt_multitype m = full;
    m.type = type;
    set(m.value);
    return m;
  };
  using V = decltype(full.value);
  // The integers are chosen to break a wrong width or sign: 4000000000 does not fit an int32,
  // -5000000000 needs 64 bits, and 18000000000000000000 is above the int64 maximum.
  struct {
    nnt_multitype m;
    nntbs::NumericValueT want;
    bool common;  // count, stddev, derivatives and counters copied
  } cases[] = {
      {with(NNT_TYPE_ABSENT, [](V&) {}), {nntbs::NumericValueAbsentValue, nntbs::AbsentValueT{true}}, false},
      {with(NNT_TYPE_NULL, [](V&) {}), {nntbs::NumericValueNullValue, nntbs::NullValueT{true, 6}}, false},
      {with(NNT_TYPE_INT32, [](V& v) { v.v_int32 = -7; }), {nntbs::NumericValueIntValue, nntbs::IntValueT{-7}}, true},
      {with(NNT_TYPE_UINT32, [](V& v) { v.v_uint32 = 4000000000u; }),
       {nntbs::NumericValueUintValue, nntbs::UintValueT{4000000000u}},
       true},
      {with(NNT_TYPE_INT64, [](V& v) { v.v_int64 = -5000000000LL; }),
       {nntbs::NumericValueLongValue, nntbs::LongValueT{-5000000000LL}},
       true},
      {with(NNT_TYPE_UINT64, [](V& v) { v.v_uint64 = 18000000000000000000ULL; }),
       {nntbs::NumericValueUlongValue, nntbs::UlongValueT{18000000000000000000ULL}},
       true},
      {with(NNT_TYPE_DOUBLE, [](V& v) { v.v_double = 2.75; }),
       {nntbs::NumericValueDoubleValue, nntbs::DoubleValueT{2.75}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.m.type);
    auto converted = convertNNTMultitypeToDatumT(c.m);
    ASSERT_TRUE(converted.has_value()) << converted.error().message();
    const nntbs::NNTDatumT& d = *converted;
    ASSERT_TRUE(d.Value);
    // Compared as text, so a failure prints both records.
    EXPECT_EQ(Describe(*d.Value), Describe(c.want));
    EXPECT_FALSE(d.Zero);
    if (c.common) {
      EXPECT_EQ(d.Count, 5u);
      EXPECT_EQ(d.Stddev, 1.5f);
      EXPECT_EQ(d.Derivative, 2);
      EXPECT_EQ(d.DerivativeStddev, 3);
      EXPECT_EQ(d.Counter, 4);
      EXPECT_EQ(d.CounterStddev, 6);
    } else {
      // The source record has these fields set for absent and null slots too; the mapping must
      // leave them out.
      EXPECT_EQ(d.Count, 0u);
      EXPECT_EQ(d.Stddev, 0);
      EXPECT_EQ(d.Derivative, 0);
      EXPECT_EQ(d.DerivativeStddev, 0);
      EXPECT_EQ(d.Counter, 0);
      EXPECT_EQ(d.CounterStddev, 0);
    }
  }
  nnt_multitype noStddev = with(NNT_TYPE_DOUBLE, [](V& v) { v.v_double = 1; });
  // The record still holds the 1.5 from `full`; with the flag at 0 it must not reach the datum.
  noStddev.stddev_present = 0;
  EXPECT_EQ(convertNNTMultitypeToDatumT(noStddev).value().Stddev, 0) << "stddev without stddev_present";
}

TEST(NNTConvert, StringSlotFailsTheConversion) {
  // A slot the mapping does not take is an error of this file (its caller
  // names the metric), not the end of the process.
  nnt_multitype s{};
  s.type = NNT_TYPE_STRING;
  s.count = 2;
  // 258 is 1 * 256 + 2, so the bytes in the message read 2, 1 and six zeros on a little-endian
  // machine, which shows their order.
  s.value.v_uint64 = 258;
  // A good slot comes first, so the failure happens in the middle of the walk, and no partial
  // record may come out.
  std::vector<libdrovel::Slot> slots{libdrovel::DoubleSlot(1), s};
  std::string file = libdrovel::WriteNNT(P, 127 * P, 130 * P, slots).value();
  auto got = convertNNTMetricToNNTBS(file, ConvertMetric(), 7);
  ASSERT_FALSE(got.has_value());
  // The fields in order: type 7, count 2, stddev_present 0, stddev 0, the eight value bytes, then
  // ten floats.
  EXPECT_EQ(got.error().message(), "invalid NNT type: 7 [{7 2 0 0 [2 1 0 0 0 0 0 0] 0 0 0 0 0 0 0 0 0 0}]");
}

// (The rollup flow's test shows the process ending with this text.)
TEST(NNTConvert, StringRecordIsAnError) {
  nnt_multitype s{};
  s.type = NNT_TYPE_STRING;
  s.count = 2;
  s.value.v_uint64 = 258;
  auto got = convertNNTMultitypeToDatumT(s);
  ASSERT_FALSE(got.has_value());
  // The same text as for a whole file, as both ways build the error from the record alone.
  EXPECT_EQ(got.error().message(), "invalid NNT type: 7 [{7 2 0 0 [2 1 0 0 0 0 0 0] 0 0 0 0 0 0 0 0 0 0}]");
}

TEST(NNTConvert, FileErrors) {
  // In the UUID cases the file itself is good and has two slots, because the UUID is looked at
  // only after the walk has found data. The NUL case has the right size of 36 but only 35
  // characters before the NUL; the message shows the NUL escaped.
  struct {
    const char* name;
    std::string bytes;
    std::string uuid;
    std::string error;
  } cases[] = {
      {"not an NNT file", "NNT1", kConvertUUID, "nnt_acquire_transient() failed"},
      {"UUID of the wrong length", Series(128, 130), "0f7cbd0b-3c3e",
       "invalid check UUID \"0f7cbd0b-3c3e\" of metric cpu|ST[env:prod]"},
      {"UUID with a non-hex digit", Series(128, 130), "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3bz",
       "invalid check UUID \"0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3bz\" of metric cpu|ST[env:prod]"},
      {"UUID with something after it", Series(128, 130), std::string(kConvertUUID) + "0",
       "invalid check UUID \"0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b10\" of metric cpu|ST[env:prod]"},
      {"UUID cut short by a NUL", Series(128, 130), std::string(kConvertUUID, 35) + std::string(1, '\0'),
       "invalid check UUID \"0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b\\x00\" of metric cpu|ST[env:prod]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = convertNNTMetricToNNTBS(c.bytes, ConvertMetric(c.uuid), 7);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(NNTConvert, PeriodZeroIsAnError) {
  // Our library refuses such files; another one might hand out the handle.
  auto h = nntAcquireTransient(Series(128, 130));
  ASSERT_TRUE(h.has_value());
  // The header is changed in place on an open handle, as the conversion reads the period from
  // there.
  h->get()->hdr.period = 0;
  auto got = convertNNTHandleToNNTBS(std::move(*h), ConvertMetric(), 7);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid NNT period: 0");
}

// The encoded buffer, read back through the format's views.
TEST(NNTConvert, EncodedBufferReadsBack) {
  // The account given as the run record computes it from 0x780000001.
  auto got = convertNNTMetricToNNTBS(Series(128, 428), ConvertMetric(), writtenAccount(int64_t{0x780000001}));
  ASSERT_TRUE(got.has_value() && got->has_value());
  flatbuffers::FlatBufferBuilder builder(1 << 20);
  std::vector<uint8_t> buf = nntbs::writeNNTMerge(**got, builder);

  const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
  // Checked before any view is used, since the views follow offsets stored in the buffer.
  ASSERT_EQ(nntbs::CheckNNTMergeBuffer(bytes), wire::BufferCheck::kOk) << "verifies, identifier included";
  const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(bytes);
  ASSERT_EQ(root.OpsLength(), 1u);
  nntbs::NNTMergeOp op;
  nntbs::MetricInfo info;
  nntbs::MetricLocator loc;
  ASSERT_TRUE(root.Ops(op, 0) && op.Metric(info) && info.Locator(loc));
  // 0x780000001 is 7 * 2^32 + 0x80000001. The low half has its top bit set, so it reads as a
  // negative int32.
  EXPECT_EQ(info.AccountId(), int32_t(0x80000001)) << "destination account, low 32 bits";
  EXPECT_EQ(info.CheckCategory(), 1);
  // The conversion sets no check name, and the reader gives an empty one for the unset field.
  EXPECT_EQ(info.CheckName(), "");
  ASSERT_EQ(loc.CheckUuid().size(), 16u);
  EXPECT_TRUE(std::equal(kUUIDBytes, kUUIDBytes + 16, loc.CheckUuid().begin()));
  EXPECT_EQ(loc.MetricName(), "cpu|ST[env:prod]");
  // The tags stay inside the metric name; they are not split out into stream tags.
  EXPECT_EQ(loc.StreamTagsLength(), 0u);

  ASSERT_EQ(op.NntLength(), 1u);
  nntbs::NNT nnt;
  ASSERT_TRUE(op.Nnt(nnt, 0));
  EXPECT_EQ(nnt.Epoch(), 128u * P);
  EXPECT_EQ(nnt.Apocalypse(), 428u * P);
  EXPECT_EQ(nnt.Period(), P);
  ASSERT_EQ(nnt.BlocksLength(), 3u);
  uint64_t floor = 127;
  nntbs::NNTBlock b;
  // Blocks() returns false past the last index and ends the loop; the count asserted above makes
  // sure all three were there to visit.
  for (size_t k = 0; nnt.Blocks(b, k); ++k) {
    EXPECT_EQ(b.Type(), nntbs::BlockTypeAll);
    EXPECT_EQ(b.Version(), 1u);
    EXPECT_EQ(b.Crc(), 0u);
    EXPECT_EQ(b.BlockFloor(), floor * P);
    ASSERT_EQ(b.DataLength(), 127u);
    nntbs::NNTDatum d;
    for (uint32_t i = 0; i < 127; i++) {
      ASSERT_TRUE(b.Data(d, i));
      uint64_t t = floor + i;
      if (t >= 128 && t < 428) {
        ASSERT_EQ(d.ValueType(), nntbs::NumericValueDoubleValue);
        EXPECT_EQ(std::get<nntbs::DoubleValueT>(d.Value().Value).V, double(t));
      } else {
        ASSERT_EQ(d.ValueType(), nntbs::NumericValueAbsentValue);
        EXPECT_TRUE(std::get<nntbs::AbsentValueT>(d.Value().Value).V);
      }
    }
    // The file has no holes, so the floors follow one another without a gap: 127, 254, 381.
    floor += 127;
  }
}

// Several periods of one metric convert at the same time, each on its own
// thread with its own file, handle and builder (run under ThreadSanitizer too).
TEST(NNTConvert, PeriodsConvertConcurrently) {
  // The last period, 7, is there so that not only round periods are converted.
  const uint32_t periods[] = {60, 300, 1800, 10800, 86400, 7};
  std::vector<std::string> files;
  // 127 * 8 + 5 = 1021 slots a file. The files are all written before a thread starts, and the
  // threads only read them.
  for (uint32_t p : periods) files.push_back(Series(1000, 1000 + 127 * 8 + 5, {}, p));
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<std::vector<uint8_t>> bufs(files.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); i++) {
    // The index is captured by value because the loop changes it; the rest is by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto got = convertNNTMetricToNNTBS(files[i], ConvertMetric(), 7);
      // A failed conversion leaves the buffer empty, and the main thread reports it after the join
      // under its period.
      if (!got || !*got) return;
      flatbuffers::FlatBufferBuilder builder(1 << 20);
      bufs[i] = nntbs::writeNNTMerge(**got, builder);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "period " << periods[i]);
    ASSERT_FALSE(bufs[i].empty());
    const std::string_view bytes(reinterpret_cast<const char*>(bufs[i].data()), bufs[i].size());
    ASSERT_EQ(nntbs::CheckNNTMergeBuffer(bytes), wire::BufferCheck::kOk);
    nntbs::NNTMergeOp op;
    nntbs::NNT nnt;
    nntbs::NNTBlock first;
    ASSERT_TRUE(nntbs::GetRootAsNNTMerge(bytes).Ops(op, 0) && op.Nnt(nnt, 0));
    EXPECT_EQ(nnt.Period(), periods[i]);
    // 1000 = 7 * 127 + 111: 111 lead entries and 1021 slots make 9 blocks.
    ASSERT_EQ(nnt.BlocksLength(), 9u);
    ASSERT_TRUE(nnt.Blocks(first, 0));
    // 1000 lies in the block that starts at 7 * 127 = 889, whatever the period.
    EXPECT_EQ(first.BlockFloor(), 889u * periods[i]);
  }
}

}  // namespace
}  // namespace engine
