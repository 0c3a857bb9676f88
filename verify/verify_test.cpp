#include "verify/verify.h"

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "libdrovel/writer/nnt_writer.h"
#include "migrate/nnt.h"
#include "wire/nntbs_merge.h"

namespace verify {
namespace {

rollupSlot Slot(double v, uint32_t count = 1) {
  rollupSlot s;
  s.count = count;
  s.valueType = 5;
  s.value = v;
  return s;
}

TEST(DiffRollupSlots, NamesEachDifference) {
  const std::map<uint64_t, rollupSlot> src{{60, Slot(1)}, {120, Slot(2)}, {180, Slot(3)}};
  struct Case {
    const char* name;
    std::map<uint64_t, rollupSlot> dest;
    std::vector<std::string> want;
  } cases[] = {
      {"same", src, {}},
      {"missing at dest", {{60, Slot(1)}, {180, Slot(3)}},
       {"slot 120 missing at dest (source {count 1 value 2 type 5 stddev 0 derivative 0 derivative_stddev 0 "
        "counter 0 counter_stddev 0})"}},
      {"only at dest", {{60, Slot(1)}, {120, Slot(2)}, {180, Slot(3)}, {240, Slot(4)}},
       {"slot 240 only at dest ({count 1 value 4 type 5 stddev 0 derivative 0 derivative_stddev 0 counter 0 "
        "counter_stddev 0})"}},
      {"count differs", {{60, Slot(1)}, {120, Slot(2, 7)}, {180, Slot(3)}},
       {"slot 120 differs: source {count 1 value 2 type 5 stddev 0 derivative 0 derivative_stddev 0 counter 0 "
        "counter_stddev 0}, dest {count 7 value 2 type 5 stddev 0 derivative 0 derivative_stddev 0 counter 0 "
        "counter_stddev 0}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diffRollupSlots(src, c.dest), c.want) << c.name;
  }
  // Past the limit the rest is counted.
  auto many = diffRollupSlots(src, {}, 2);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[2], "1 more differences");
}

TEST(RollupSlots, ReadsValuesAndSkipsAbsentSlots) {
  // Slots at 127..129 periods, the rest of the block absent.
  std::vector<libdrovel::Slot> slots{libdrovel::DoubleSlot(1.5, 2), std::nullopt, libdrovel::DoubleSlot(4)};
  drovelkit::FindTagsItem metric;
  metric.UUID = "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1";
  metric.MetricName = "cpu";
  auto merge = migrate::convertNNTMetricToNNTBS(libdrovel::WriteNNT(60, 127 * 60, 131 * 60, slots).value(), metric, 1);
  ASSERT_TRUE(merge && *merge);
  flatbuffers::FlatBufferBuilder b;
  std::vector<uint8_t> bytes = migrate::writeNNTMerge(**merge, b);
  auto got = rollupSlots(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The walk stops at the first slot the file lacks.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(127 * 60), Slot(1.5, 2));

  EXPECT_FALSE(rollupSlots("not a buffer").has_value());
}

}  // namespace
}  // namespace verify
