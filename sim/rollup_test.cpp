/*
 * Checks slot and datum conversion, block building and merging, derivation from samples and NNT
 * file writing on small hand-made inputs. The Slot helper gives the statistics fixed values, so a
 * test sets only the type and, where it matters, the value. The file test reads its output back
 * through the NNT library instead of comparing bytes.
 */
#include "sim/rollup.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace sim {
namespace {

nnt_multitype Slot(nnt_type_t type) {
  nnt_multitype m{};
  m.type = type;
  m.count = 3;
  m.stddev_present = 1;
  m.stddev = 0.5f;
  m.derivative = 1.5f;
  m.counter = 2.5f;
  return m;
}

TEST(Rollup, SlotToDatumFollowsTheMigrationMapping) {
  auto m = Slot(NNT_TYPE_INT32);
  m.value.v_int32 = -7;
  auto d = DatumFromSlot(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value_type, 1);
  EXPECT_EQ(d->i, -7);
  EXPECT_EQ(d->count, 3u);
  EXPECT_EQ(d->stddev, 0.5f);
  EXPECT_EQ(d->derivative, 1.5f);
  EXPECT_EQ(d->counter, 2.5f);

  m = Slot(NNT_TYPE_DOUBLE);
  m.value.v_double = 2.25;
  // The slot still holds 0.5 in its stddev field; with the flag off, the datum has to get 0 all
  // the same.
  m.stddev_present = 0;
  d = DatumFromSlot(m);
  EXPECT_EQ(d->value_type, 5);
  EXPECT_EQ(d->d, 2.25);
  EXPECT_EQ(d->stddev, 0.0f);

  d = DatumFromSlot(Slot(NNT_TYPE_NULL));
  EXPECT_EQ(d->value_type, 7);
  EXPECT_EQ(d->orig_type, 6);
  EXPECT_EQ(d->count, 0u);  // nothing but the null value is copied
  EXPECT_EQ(*DatumFromSlot(Slot(NNT_TYPE_ABSENT)), Datum::Absent());
  EXPECT_FALSE(DatumFromSlot(Slot(NNT_TYPE_STRING)));

  // And back, for a cluster that keeps NNT data.
  for (auto type : {NNT_TYPE_INT32, NNT_TYPE_UINT32, NNT_TYPE_INT64, NNT_TYPE_UINT64, NNT_TYPE_DOUBLE}) {
    auto slot = Slot(type);
    // All eight bytes are cleared before the 32-bit member is set, since the 64-bit types and the
    // double read them all.
    slot.value.v_uint64 = 0;
    slot.value.v_uint32 = 41;
    auto back = SlotFromDatum(*DatumFromSlot(slot));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, type);
    EXPECT_EQ(back->count, 3u);
    EXPECT_EQ(*DatumFromSlot(*back), *DatumFromSlot(slot)) << type;
  }
  EXPECT_FALSE(SlotFromDatum(Datum::Absent()));
}

TEST(Rollup, BlocksByFloorAndAMergeThatKeepsStoredData) {
  SlotSeries slots;
  const uint64_t p = 60;
  // The second block starts at period 127, so periods 128 and 253 are its entries 1 and 126, the
  // last one; 254 = 2 * 127 opens the next block at entry 0.
  slots.Put(128 * p, Slot(NNT_TYPE_DOUBLE));
  slots.Put(253 * p, Slot(NNT_TYPE_DOUBLE));
  slots.Put(254 * p, Slot(NNT_TYPE_DOUBLE));
  auto blocks = BlocksFromSlots(slots, p, 99);
  ASSERT_EQ(blocks.size(), 2u);
  const Block& first = blocks.at(127 * p);
  EXPECT_TRUE(first.data[0].IsAbsent());
  EXPECT_EQ(first.data[1].value_type, 5);
  EXPECT_EQ(first.data[126].value_type, 5);
  EXPECT_EQ(blocks.at(254 * p).data[0].value_type, 5);
  EXPECT_EQ(first.creation_us, 99u);

  Block stored = first;
  Block posted;
  posted.data.fill(Datum::Absent());
  // Entry 5 is absent in the stored block, whose data sits in entries 1 and 126.
  posted.data[5] = *DatumFromSlot(Slot(NNT_TYPE_UINT64));
  posted.creation_us = 7;
  MergeBlock(stored, posted);
  EXPECT_EQ(stored.data[1].value_type, 5);  // absent entries leave data alone
  EXPECT_EQ(stored.data[5].value_type, 4);
  EXPECT_EQ(stored.creation_us, 7u);
}

TEST(Rollup, DerivedSlotsSummariseTheSamplesOfEachPeriod) {
  Series<std::optional<double>> raw;
  // Period 60: samples at 0 s, 30 s (slot 0) and 60 s (slot 60); one absent.
  raw.Put({{0, 1.0}, {30'000, 3.0}, {45'000, std::nullopt}, {60'000, 6.0}});
  auto slots = DeriveSlots(raw, 60);
  ASSERT_EQ(slots.size(), 2u);
  const auto& s0 = slots.at(0);
  EXPECT_EQ(s0.type, NNT_TYPE_DOUBLE);
  EXPECT_EQ(s0.count, 2u);
  EXPECT_DOUBLE_EQ(s0.value.v_double, 2.0);
  // The deviation is over the whole population: samples 1 and 3 about their mean 2 give sqrt((1 +
  // 1) / 2) = 1.
  EXPECT_FLOAT_EQ(s0.stddev, 1.0f);
  EXPECT_FLOAT_EQ(s0.derivative, 2.0f / 30.0f);
  const auto& s60 = slots.at(60);
  EXPECT_EQ(s60.count, 1u);
  // The rate is taken from the last present sample, 3.0 at 30 s in the slot before, past the
  // absent one at 45 s: (6 - 3) / (60 - 30).
  EXPECT_FLOAT_EQ(s60.derivative, 3.0f / 30.0f);
}

TEST(Rollup, NNTFileIsDenseAndReadable) {
  SlotSeries slots;
  auto a = Slot(NNT_TYPE_DOUBLE);
  a.value.v_double = 1.25;
  slots.Put(600, a);
  slots.Put(780, a);  // 660 and 720 are not held
  auto file = NNTFile(slots, 60);
  ASSERT_TRUE(file) << file.error().message();
  void* copy = std::malloc(file->size());
  std::memcpy(copy, file->data(), file->size());
  nnt_handle_readfast* h = nnt_acquire_transient(copy, file->size());
  ASSERT_NE(h, nullptr);
  uint64_t epoch = 0, apocalypse = 0;
  EXPECT_EQ(nnt_get_fast_epoch(h, &epoch), 0);
  EXPECT_EQ(nnt_get_fast_apocalypse(h, &apocalypse), 0);
  EXPECT_EQ(epoch, 600u);
  // One period past the last slot: 780 + 60.
  EXPECT_EQ(apocalypse, 840u);
  nnt_multitype out{};
  // Every slot in between is there (absent), so a reader walks the whole file.
  for (uint64_t t = 600; t < 840; t += 60) {
    ASSERT_EQ(nnt_get_fast(h, t, &out), 1) << t;
    EXPECT_EQ(out.type, (t == 660 || t == 720) ? NNT_TYPE_ABSENT : NNT_TYPE_DOUBLE) << t;
  }
  nnt_release_readfast(h);
  // Without slots there is no first time to start a file at, so the result is an error.
  EXPECT_FALSE(NNTFile({}, 60));
}

}  // namespace
}  // namespace sim
