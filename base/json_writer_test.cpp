/*
 * Checks the writer at three levels: exact text for single strings and numbers, separators across
 * nested containers, and random bytes read back through simdjson as an independent parser.
 */
#include "base/json_writer.h"

#include <random>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace base {
namespace {

// Inputs with a zero byte need the explicit length, as a plain literal would end there. Bytes
// outside valid UTF-8 are replaced one by one, so the three-byte surrogate gives three escapes.
TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("<a&b>")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Not UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form, an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(c.in);
  }
}

// The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the switches between plain and
// exponent form.
TEST(JsonWriter, WritesNumbersShortest) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, PlacesSeparatorsAndFailsOnNaN) {
  JsonWriter w;
  w.BeginArray();
  // The empty array shows that closing a container leaves its parent's state intact, and the value
  // after this object must get a comma.
  w.BeginObject().Key("check_uuid").String("u").Key("n").Int(-3).Key("e").BeginArray().EndArray().EndObject();
  w.Uint(18446744073709551615u).Null().Bool(true).Double(0.5).Raw("{}");
  w.EndArray();
  auto text = std::move(w).Take();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"check_uuid":"u","n":-3,"e":[]},18446744073709551615,null,true,0.5,{}])");

  JsonWriter bad;
  // The writer goes on accepting calls after the bad number; the failure shows only in Take.
  bad.BeginArray().Double(std::nan("")).EndArray();
  EXPECT_FALSE(std::move(bad).Take().has_value());
}

// Whatever bytes a string holds, the result is valid JSON, and valid UTF-8
// text reads back unchanged.
TEST(JsonWriter, AnyBytesGiveValidJson) {
  // The fixed seed makes every run test the same strings.
  std::mt19937 rng(7);
  simdjson::dom::parser parser;
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 24, '\0');
    // About a quarter of the bytes come from the full range and the rest are printable ASCII, so
    // broken sequences appear among ordinary text.
    for (auto& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x20 + rng() % 95);
    std::string out;
    AppendJsonString(out, s);
    std::string_view back;
    // The view points into the parser's memory and holds only until the next parse.
    ASSERT_EQ(parser.parse(out).get_string().get(back), simdjson::SUCCESS) << out;
    // Invalid input has had bytes replaced, so it cannot compare equal.
    if (simdjson::validate_utf8(s)) {
      EXPECT_EQ(back, s);
    }
  }
}

}  // namespace
}  // namespace base
