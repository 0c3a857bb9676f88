/*
 * Checks the comparison and reporting functions of verify on data built in memory, from reading
 * and diffing rollup slots, through the verdict of a metric, to the printed lines, the report
 * objects and the destination lookup. Small helpers build slots and outcomes, so a test states
 * only the members it is about. Expected texts are compared whole, so changing a word, a field or
 * the field order of the output means changing the strings here too.
 */
#include "verify/verify.h"

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "libdrovel/writer/nnt_writer.h"
#include "engine/nnt.h"
#include "wire/nntbs_merge.h"

namespace verify {
namespace {

// Type 5 is NumericValueDoubleValue. The members not set here stay 0, which is why the expected
// texts below end in a row of zeros.
RollupSlot Slot(double v, uint32_t count = 1) {
  RollupSlot s;
  s.count = count;
  s.valueType = 5;
  s.value = v;
  return s;
}

// The source stays fixed while each case changes the destination in at most one slot, so a case
// expects no line or exactly one. A differing slot is printed with both sides in full, even when
// only the count differs.
TEST(DiffRollupSlots, NamesEachDifference) {
  const std::map<uint64_t, RollupSlot> src{{60, Slot(1)}, {120, Slot(2)}, {180, Slot(3)}};
  struct Case {
    const char* name;
    std::map<uint64_t, RollupSlot> dest;
    std::vector<std::string> want;
  } cases[] = {
      {"same", src, {}},
      {"missing at dest",
       {{60, Slot(1)}, {180, Slot(3)}},
       {"slot 120 missing at dest (source {count 1 value 2 type 5 stddev 0 derivative 0 derivative_stddev 0 "
        "counter 0 counter_stddev 0})"}},
      {"only at dest",
       {{60, Slot(1)}, {120, Slot(2)}, {180, Slot(3)}, {240, Slot(4)}},
       {"slot 240 only at dest ({count 1 value 4 type 5 stddev 0 derivative 0 derivative_stddev 0 counter 0 "
        "counter_stddev 0})"}},
      {"count differs",
       {{60, Slot(1)}, {120, Slot(2, 7)}, {180, Slot(3)}},
       {"slot 120 differs: source {count 1 value 2 type 5 stddev 0 derivative 0 derivative_stddev 0 counter 0 "
        "counter_stddev 0}, dest {count 7 value 2 type 5 stddev 0 derivative 0 derivative_stddev 0 counter 0 "
        "counter_stddev 0}"}},
  };
  // No case reaches the default limit of 5, so the number of lines and the count agree here.
  for (const auto& c : cases) {
    DifferenceList got = diffRollupSlots(src, c.dest);
    EXPECT_EQ(got.lines, c.want) << c.name;
    EXPECT_EQ(got.count, static_cast<int64_t>(c.want.size())) << c.name;
  }
  // Past the limit the rest is counted, in the line and in the count.
  auto many = diffRollupSlots(src, {}, 2);
  // Three source slots against an empty destination are 3 differences. A limit of 2 spells out two
  // of them and adds one line for the remaining 3 - 2 = 1, so there are three lines. The size is
  // asserted because lines[2] is read next.
  ASSERT_EQ(many.lines.size(), 3u);
  EXPECT_EQ(many.lines[2], "1 more differences");
  EXPECT_EQ(many.count, 3);
}

// A round trip: slots are written as an NNT, converted to a merge record, encoded, and read back
// with rollupSlots.
TEST(RollupSlots, ReadsValuesAndSkipsAbsentSlots) {
  // Slots at 127..129 periods, the rest of the block absent.
  std::vector<libdrovel::Slot> slots{libdrovel::DoubleSlot(1.5, 2), std::nullopt, libdrovel::DoubleSlot(4)};
  drovelkit::FindTagsItem metric;
  metric.UUID = "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1";
  metric.MetricName = "cpu";
  // A block has 127 entries, so at period 60 the start 127 * 60 = 7620 falls on a block boundary
  // and the first slot is the first entry of its block.
  auto merge = engine::convertNNTMetricToNNTBS(libdrovel::WriteNNT(60, 127 * 60, 131 * 60, slots).value(), metric, 1);
  // The conversion can fail or come back without a record, so both layers are tested before the
  // double dereference below.
  ASSERT_TRUE(merge && *merge);
  flatbuffers::FlatBufferBuilder b;
  std::vector<uint8_t> bytes = wire::nntbs::writeNNTMerge(**merge, b);
  auto got = rollupSlots(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The walk stops at the first slot the file lacks.
  ASSERT_EQ(got->size(), 1u);
  // Equality covers every member, so this also shows that 1.5 came back as a double (type 5), with
  // its count of 2 and no deviation or rate values.
  EXPECT_EQ(got->at(127 * 60), Slot(1.5, 2));

  // These 12 bytes are long enough for a root offset and an identifier, but bytes 4 to 7 read "a
  // bu" instead of "VENN".
  EXPECT_FALSE(rollupSlots("not a buffer").has_value());
}

// Sets the verdict by hand instead of through judge, so a test can pair any verdict with any
// content.
MetricOutcome Outcome(Verdict kind, std::vector<std::string> differences = {}, std::vector<std::string> failures = {}) {
  MetricOutcome o;
  o.kind = kind;
  // The list is copied, not moved, because its size is read right after it in the same
  // initializer.
  o.add({differences, static_cast<int64_t>(differences.size())});
  o.failures = std::move(failures);
  return o;
}

// A metric whose comparisons named a few differences and counted the rest.
MetricOutcome Counted(std::vector<DifferenceList> found) {
  MetricOutcome o;
  for (auto& f : found) o.add(std::move(f));
  // Must follow the adds, since judge decides from what has been collected.
  o.kind = judge(o);
  return o;
}

// Each outcome is handed in as equal, so the expected verdicts can only come from the differences
// and failures it holds.
TEST(Judge, AFailedReadOutweighsDifferences) {
  EXPECT_EQ(judge(Outcome(Verdict::equal)), Verdict::equal);
  EXPECT_EQ(judge(Outcome(Verdict::equal, {"d"})), Verdict::different);
  EXPECT_EQ(judge(Outcome(Verdict::equal, {"d"}, {"f"})), Verdict::unreadable);
  EXPECT_EQ(judge(Outcome(Verdict::equal, {}, {"f"})), Verdict::unreadable);
}

// In the case with uncounted lines, 2 listed and 1432 more make 1434, and two single differences
// bring the total to 1436. In the last case the difference "b" is left out of the total because
// its metric is unreadable, not different.
TEST(VerifySummary, CountsEachKindAndPicksTheStatus) {
  struct Case {
    const char* name;
    std::vector<MetricOutcome> outcomes;
    int status;
    std::string line;
  } cases[] = {
      {"nothing to compare",
       {},
       0,
       "verified 0 metrics in 1s: 0 equal, 0 different, 0 missing, 0 unreadable; no differences, the destination "
       "holds everything the source holds"},
      {"all equal, one skipped",
       {Outcome(Verdict::equal), Outcome(Verdict::skipped), Outcome(Verdict::equal)},
       0,
       "verified 2 metrics in 1s: 2 equal, 0 different, 0 missing, 0 unreadable, 1 skipped (no numeric or text "
       "data); no differences, the destination holds everything the source holds"},
      {"one missing",
       {Outcome(Verdict::equal), Outcome(Verdict::missing)},
       1,
       "verified 2 metrics in 1s: 1 equal, 0 different, 1 missing, 0 unreadable; the destination differs from the "
       "source"},
      {"differences counted over the different metrics",
       {Outcome(Verdict::different, {"a", "b"}), Outcome(Verdict::different, {"c"}), Outcome(Verdict::equal)},
       1,
       "verified 3 metrics in 1s: 1 equal, 2 different (3 differences), 0 missing, 0 unreadable; the destination "
       "differs from the source"},
      {"differences past the listed ones are counted",
       {Counted({{{"a", "b", "1432 more raw differences"}, 1434}, {{"c"}, 1}}), Counted({{{"d"}, 1}})},
       1,
       "verified 2 metrics in 1s: 0 equal, 2 different (1436 differences), 0 missing, 0 unreadable; the destination "
       "differs from the source"},
      {"an unreadable metric makes the run incomplete",
       {Outcome(Verdict::different, {"a"}), Outcome(Verdict::missing), Outcome(Verdict::unreadable, {"b"}, {"f"})},
       2,
       "verified 3 metrics in 1s: 0 equal, 1 different (1 differences), 1 missing, 1 unreadable; incomplete, 1 "
       "metrics could not be read"},
  };
  for (const auto& c : cases) {
    VerifySummary s;
    for (const auto& o : c.outcomes) s.add(o);
    EXPECT_EQ(s.status(), c.status) << c.name;
    EXPECT_EQ(s.line("1s"), c.line) << c.name;
    // Skipped metrics stay outside this sum: three outcomes with one skipped give compared 2.
    EXPECT_EQ(s.compared, s.equal + s.different + s.missing + s.unreadable) << c.name;
  }
}

// Equal and skipped metrics give an empty string, so a caller can print the result without looking
// at the verdict.
TEST(FormatOutcome, OneBlockPerMetricWithEveryReason) {
  EXPECT_EQ(formatOutcome("m", Outcome(Verdict::equal)), "");
  EXPECT_EQ(formatOutcome("m", Outcome(Verdict::skipped)), "");
  EXPECT_EQ(formatOutcome("[0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1] m", Outcome(Verdict::missing)),
            "MISSING [0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1] m\n");
  EXPECT_EQ(formatOutcome("m", Outcome(Verdict::different, {"raw sample at 1 ms differs", "slot 60 missing"})),
            "DIFF m\n  raw sample at 1 ms differs\n  slot 60 missing\n");
  // Failures first; a reply body's lines stay under the metric.
  EXPECT_EQ(
      formatOutcome("m", Outcome(Verdict::unreadable, {"slot 60 missing"},
                                 {"cannot read text data at dest: GET \"x\"\n[404] { \"error\": \"not found\" }\n"})),
      "UNREADABLE m\n  cannot read text data at dest: GET \"x\"\n    [404] { \"error\": \"not found\" }\n"
      "  slot 60 missing\n");
}

// The report tells the verdict, the differences per kind (rollups per
// period, summed over owners) and the failed reads; the summary carries every
// count of the printed line.
TEST(VerifyReport, MetricAndSummaryObjects) {
  MetricOutcome o;
  // The four adds total 7 + 1 + 0 + 2 = 10. The two finds for period 60 merge into one entry of 1
  // + 2 = 3, and period 300 gets no entry because it found nothing.
  o.add({{"a", "b"}, 7}, "raw");
  o.add({{"c"}, 1}, "rollup", 60);
  o.add({{}, 0}, "rollup", 300);
  o.add({{"d"}, 2}, "rollup", 60);
  o.kind = judge(o);
  EXPECT_EQ(o.byKind, (std::vector<KindDifferences>{{"raw", 0, 7}, {"rollup", 60, 3}}));
  drovelkit::FindTagsItem m;
  m.UUID = "u";
  m.MetricName = "cpu";
  // The comma-separated type becomes the "kinds" array of the report.
  m.Type = "numeric,histogram";
  EXPECT_EQ(formatMetricReport(4, m, o),
            R"({"schema":1,"type":"metric","index":4,"uuid":"u","name":"cpu","kinds":["numeric","histogram"],)"
            R"("outcome":"different","difference_count":10,"differences":[{"kind":"raw","count":7},)"
            R"({"kind":"rollup","period":60,"count":3}]})");
  // A missing metric carries no difference fields at all, unlike the unreadable one below, which
  // reports a count of 0 and an empty list.
  EXPECT_EQ(formatMetricReport(5, m, Outcome(Verdict::missing)),
            R"({"schema":1,"type":"metric","index":5,"uuid":"u","name":"cpu","kinds":["numeric","histogram"],)"
            R"("outcome":"missing"})");
  EXPECT_EQ(
      formatMetricReport(6, m, Outcome(Verdict::unreadable, {}, {"cannot read raw data at dest: x"})),
      R"({"schema":1,"type":"metric","index":6,"uuid":"u","name":"cpu","kinds":["numeric","histogram"],)"
      R"("outcome":"unreadable","difference_count":0,"differences":[],"errors":["cannot read raw data at dest: x"]})");

  VerifySummary s;
  // The different metric brings all 10 differences and status 1, while the skipped one raises only
  // its own count.
  s.add(o);
  s.add(Outcome(Verdict::skipped));
  EXPECT_EQ(s.reportObject("1s"),
            R"({"schema":1,"type":"summary","line":")" + s.line("1s") +
                R"(","elapsed":"1s","compared":1,"equal":0,"different":1,"missing":0,"unreadable":0,"skipped":1,)"
                R"("differences":10,"status":1})");
}

// Only the UUID ignores letter case; "CPU" does not find "cpu".
TEST(DestListing, FindsAMetricByUUIDInAnyCaseAndName) {
  auto item = [](std::string uuid, std::string name) {
    drovelkit::FindTagsItem m;
    m.UUID = std::move(uuid);
    m.MetricName = std::move(name);
    return m;
  };
  DestListing listed(
      {item("0F7CBD0B-3C3E-4C41-9CF3-5B8EF5C5A3B1", "cpu"), item("11111111-1111-1111-1111-111111111111", "mem")});
  EXPECT_TRUE(listed.has(item("0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1", "cpu")));
  EXPECT_FALSE(listed.has(item("0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1", "CPU")));
  // Both this UUID and this name are listed, but for different metrics, so the pair must not
  // match.
  EXPECT_FALSE(listed.has(item("11111111-1111-1111-1111-111111111111", "cpu")));
  EXPECT_FALSE(listed.has(item("0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1", "")));
}

}  // namespace
}  // namespace verify
