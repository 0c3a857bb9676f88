/*
 * Checks the text parser against streams assembled byte by byte, together with the time range and
 * UUID text helpers. Record builds one stream record, and the ParseText fixture supplies the
 * requested metric, whose UUID and name differ from those in the streams. The tests cover accepted
 * records, an empty body and the exact message of each rejected stream.
 */
#include "engine/text_read.h"

#include <gtest/gtest.h>

#include "engine/run.h"

namespace engine {
namespace {

namespace plix = wire::plix;

const unsigned char kUUID1[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Differs from kUUID1 so that a second record carrying it breaks the one-UUID rule.
const unsigned char kUUID2[16] = {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// One record of the text stream; valueLen -1 writes no value bytes.
std::string Record(uint64_t micros, const unsigned char* uuid, std::string_view name, int valueLen,
                   std::string_view value = "") {
  // valueLen and value are independent, so a length of 5 with "xy" makes a record that promises
  // more bytes than it has.
  std::string r;
  for (int i = 0; i < 8; ++i) r += static_cast<char>((micros >> (8 * i)) & 0xFF);
  r.append(reinterpret_cast<const char*>(uuid), 16);
  r += static_cast<char>(name.size() & 0xFF);
  r += static_cast<char>(name.size() >> 8);
  r += name;
  r += static_cast<char>(valueLen & 0xFF);
  // The shift keeps the sign, so -1 is written as ff ff and -2 as fe ff.
  r += static_cast<char>((valueLen >> 8) & 0xFF);
  if (valueLen >= 0) r += value;
  return r;
}

// The account the run record computes from (1 << 32) + 1.
const int32_t kAccount = writtenAccount((int64_t{1} << 32) + 1);

// The identity here is deliberately unlike the "reply-name" and kUUID1 of the records, which shows
// which of the two the parser copies.
class ParseText : public ::testing::Test {
 protected:
  void SetUp() override {
    metric.UUID = "11111111-2222-3333-4444-555555555555";
    metric.MetricName = "status";
  }
  drovelkit::FindTagsItem metric;
};

// The three records hold a string, an absent value (-1) and an empty string (0), the last two
// being easy to confuse.
TEST_F(ParseText, RecordsCarryTheListsIdentityAndDestAccount) {
  std::string data = Record(1'500'000, kUUID1, "reply-name", 2, "up") + Record(2'000'999, kUUID1, "reply-name", -1) +
                     Record(3'000'000, kUUID1, "reply-name", 0);
  auto got = parseTextMetric(metric, kAccount, data);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const plix::MetricT& a = (*got)[0];
  EXPECT_EQ(a.Timestamp, 1500u);
  EXPECT_EQ(a.CheckUuid, metric.UUID);
  // The parser leaves CheckName unset, so it keeps its empty default.
  EXPECT_EQ(a.CheckName, "");
  EXPECT_EQ(a.AccountId, 1);
  // Stops the test here if either level is missing, because the lines below dereference both.
  ASSERT_TRUE(a.Value && a.Value->Value);
  EXPECT_EQ(a.Value->Name, "status");
  EXPECT_EQ(a.Value->Value->Type, plix::MetricValueUnionStringValue);
  EXPECT_EQ(std::get<plix::StringValueT>(a.Value->Value->Value).Value, "up");
  // 2,000,999 microseconds is cut to 2000 milliseconds, not rounded to 2001.
  EXPECT_EQ((*got)[1].Timestamp, 2000u);
  EXPECT_EQ((*got)[1].Value->Value->Type, plix::MetricValueUnionAbsentStringValue);
  EXPECT_EQ((*got)[2].Value->Value->Type, plix::MetricValueUnionStringValue);
  EXPECT_EQ(std::get<plix::StringValueT>((*got)[2].Value->Value->Value).Value, "");
  // 1500 and 3000 milliseconds give 1 and 3 whole seconds.
  EXPECT_EQ(readTextTimeRange(*got), (std::pair<uint64_t, uint64_t>{1, 3}));
}

// An empty stream is a success with no records, and its time range falls back to (0, 0).
TEST_F(ParseText, EmptyBodyIsNoRecords) {
  auto got = parseTextMetric(metric, kAccount, "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(readTextTimeRange(*got), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(ParseText, Errors) {
  // This record takes 26 + 1 + 2 + 1 = 30 bytes, hence offset 30 in the messages about a second
  // record. Its first 20 bytes end inside the header; its first 27 end right after the name,
  // before the value length.
  std::string good = Record(1, kUUID1, "a", 1, "x");
  const std::pair<std::string, std::string> cases[] = {
      {good + Record(2, kUUID2, "a", 1, "x"), "Invalid UUID: ff000000-0000-0000-0000-000000000001"},
      {good + Record(2, kUUID1, "b", 1, "x"), "Invalid metric: b"},
      {good + good.substr(0, 20), "invalid text data for metric status: record at offset 30 ends inside its header"},
      {good + Record(2, kUUID1, "a", 5, "xy"),
       "invalid text data for metric status: record at offset 30 ends inside its value"},
      {Record(2, kUUID1, "a", -2), "invalid text data for metric status: record at offset 0 has value length -2"},
      {good.substr(0, 27), "invalid text data for metric status: record at offset 0 ends inside its value length"},
  };
  for (const auto& [data, want] : cases) {
    auto got = parseTextMetric(metric, kAccount, data);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
  EXPECT_EQ(uuidText(kUUID1), "12345678-9abc-def0-0123-456789abcdef");
}

}  // namespace
}  // namespace engine
