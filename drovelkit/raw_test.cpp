#include "drovelkit/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovelkit/activity.h"
#include "drovelkit/json_read.h"

namespace drovelkit {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

base::Result<std::vector<RawNumericValue>> DecodeRaw(std::string json) {
  std::vector<RawNumericValue> data;
  auto r = jsonread::DecodeDocument(json, [&](jsonread::Document& doc) { return ReadRawNumericValues(doc, data); });
  if (!r) return base::Fail(r.error());
  return data;
}

RawNumericValue Sample(int64_t ms, std::optional<double> v) {
  return {std::chrono::sys_time<milliseconds>(milliseconds(ms)), v};
}

TEST(RawNumericValues, ReadsSamples) {
  struct Case {
    const char* json;
    std::vector<RawNumericValue> want;
  } cases[] = {
      // Milliseconds are kept, and a null value stays absent.
      {"[[1500, 2.5], [2999, null]]", {Sample(1500, 2.5), Sample(2999, std::nullopt)}},
      {"[[1000, 1], [1001, 2]]", {Sample(1000, 1), Sample(1001, 2)}},
      {"[]", {}},
      {"null", {}},
      {"[[1700000000123, -0.5, \"extra\", [1]]]", {Sample(1700000000123, -0.5)}},
      {"[[1500.9, 1e300], [-1500.9, 0]]", {Sample(1500, 1e300), Sample(-1500, 0)}},
      {"[[9223372036854775807, 1]]", {Sample(INT64_MAX, 1)}},
  };
  for (const auto& c : cases) {
    auto data = DecodeRaw(c.json);
    ASSERT_TRUE(data.has_value()) << c.json << ": " << data.error().message();
    EXPECT_EQ(*data, c.want) << c.json;
  }
}

TEST(RawNumericValues, BadSamplesNameTheirPosition) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[[1000, 1], [2000]]", "raw sample 1: has fewer than two elements"},
      {"[[]]", "raw sample 0: has fewer than two elements"},
      {"[[1, 2], [3, 4], null]", "raw sample 2: has fewer than two elements"},
      {"[[\"1500\", 2.5]]", "raw sample 0: time is not a number"},
      {"[[1, 1], [null, 2]]", "raw sample 1: time is not a number"},
      {"[[1e30, 2]]", "raw sample 0: time is not a number"},
      {"[[1, \"2.5\"]]", "raw sample 0: value is neither a number nor null"},
      {"[[1, 2], 3]", "raw sample 1: is not an array"},
      {"{\"data\": []}", "cannot read raw reply: want array, got object"},
      {"[[1, 2]", ""},
  };
  for (const auto& c : cases) {
    auto data = DecodeRaw(c.json);
    ASSERT_FALSE(data.has_value()) << c.json;
    EXPECT_THAT(data.error().message(), HasSubstr(std::string("failed to deserialize raw numeric response ") + c.error))
        << c.json;
  }
}

TEST(QuarnelPutResponse, Reads) {
  struct Case {
    const char* json;
    bool ok;
    QuarnelPutResponse want;
  } cases[] = {
      {R"({"errors": 1, "Misdirected": 2, "records": 3, "updated": 4, "x": []})", true, {1, 2, 3, 4}},
      {R"({})", true, {}},
      {R"({"records": -1})", false, {}},
      {R"({"records": 1.0})", false, {}},
      {R"([1])", false, {}},
  };
  for (const auto& c : cases) {
    QuarnelPutResponse got;
    std::string json = c.json;
    auto r = jsonread::DecodeDocument(json, [&](jsonread::Document& doc) { return ReadQuarnelPutResponse(doc, got); });
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(RebuildActivity, BodyIsAnArrayOfObjects) {
  auto body = rebuildActivityBody({{"u-1", "cpu <user> & \"sys\""}});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "[{\"check_uuid\":\"u-1\",\"metric_name\":\"cpu <user> & \\\"sys\\\"\"}]\n");
}

}  // namespace
}  // namespace drovelkit
