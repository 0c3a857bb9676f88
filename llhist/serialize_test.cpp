/*
 * Checks the byte, base64 and JSON forms of a histogram against hand-written literals, by round
 * trips and with malformed input. Samples go in through RecordValues, a collecting sink gathers
 * the output, and histGetBins gives the bin list that is compared on either side. A byte form is a
 * two-byte bin count, high byte first, then per bin the value, the exponent, the count length less
 * one, and the count bytes, low byte first. The text forms are the base64 of those same bytes, so
 * their cases mostly cover the wrapping and the error paths.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "llhist/histogram.h"

namespace llhist {
namespace {

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// The sink appends to a local string because the view it receives points into a buffer owned by
// Serialize, which is gone once that call returns.
std::string Bytes(const Histogram& h) {
  std::string out;
  auto r = h.Serialize([&](std::string_view b) -> base::Result<void> {
    out.append(b);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

std::string B64(const Histogram& h) {
  std::string out;
  EXPECT_TRUE(h.SerializeB64([&](std::string_view b) -> base::Result<void> {
    out.append(b);
    return {};
  }));
  return out;
}

// Takes the view by value, so Deserialize advances this copy and the caller can't see how much was
// consumed. Tests that care about the remainder call Deserialize directly.
base::Result<std::unique_ptr<Histogram>> Read(std::string_view bytes) { return Histogram::Deserialize(bytes); }

TEST(Serialize, ByteForms) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, uint64_t>> samples;
    std::string bytes;
  };
  // A bin stands for val / 10 * 10^exp: in the last case 0x32 0xfe is 50 and -2, so 0.05, and 0xe7
  // is -25, so -2.5. The length byte grows with the count: 256 needs two bytes and is written as
  // 01, then 00 01.
  const Case cases[] = {
      {"empty", {}, std::string("\x00\x00", 2)},
      {"one bin, count 1", {{1.0, 1}}, std::string("\x00\x01\x0a\x00\x00\x01", 6)},
      {"count 0", {{1.0, 0}}, std::string("\x00\x01\x0a\x00\x00\x00", 6)},
      {"count 256", {{1.0, 256}}, std::string("\x00\x01\x0a\x00\x01\x00\x01", 7)},
      {"count 2^64-1", {{1.0, kAllOnes}}, std::string("\x00\x01\x0a\x00\x07", 5) + std::string(8, '\xff')},
      {"signed bins in order",
       {{2.5, 1}, {-2.5, 2}, {0.05, 3}},
       std::string("\x00\x03"
                   "\xe7\x00\x00\x02"
                   "\x32\xfe\x00\x03"
                   "\x19\x00\x00\x01",
                   14)},
  };
  for (const Case& c : cases) {
    auto h = Histogram::New();
    // The cast turns 2^64-1 into -1, and the expected eight 0xff bytes show that the bit pattern
    // reaches the stored count unchanged.
    for (auto [v, n] : c.samples) h->RecordValues(v, static_cast<int64_t>(n));
    std::string got = Bytes(*h);
    EXPECT_EQ(got, c.bytes) << c.name;
    auto back = Read(got);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(histGetBins(**back), histGetBins(*h)) << c.name;
  }
}

TEST(Serialize, TextAndJsonForms) {
  auto h = Histogram::New();
  EXPECT_EQ(B64(*h), "AAA=");
  EXPECT_EQ(h->MarshalJSON().value(), "\"AAA=\"");
  h->RecordValues(1.0, 1);
  EXPECT_EQ(B64(*h), "AAEKAAAB");
}

TEST(Serialize, RoundTripsThroughEveryForm) {
  auto h = Histogram::NewNoLocks();
  // Signs alternate, the powers of ten run from -6 to 6, and the shift stops at 62, the highest
  // bit a positive int64_t can hold. Shifts 0 to 62 also reach the count lengths from one to eight
  // bytes.
  for (int i = 0; i < 500; ++i) {
    double v = (i % 2 ? -1 : 1) * (1 + i) * std::pow(10.0, i % 13 - 6);
    h->RecordValues(v, int64_t{1} << (i % 63));
  }
  h->RecordValues(std::nan(""), 3);
  h->RecordValues(0, 4);
  std::vector<bin> want = histGetBins(*h);

  auto back = Read(Bytes(*h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(histGetBins(**back), want);

  // UnmarshalJSON merges instead of replacing, so the receiver must start empty for its bins to
  // equal the source's.
  auto viaJson = Histogram::New();
  ASSERT_TRUE(viaJson->UnmarshalJSON(h->MarshalJSON().value()).has_value());
  EXPECT_EQ(histGetBins(*viaJson), want);
}

TEST(Serialize, AfterResetOnlyTheNewBin) {
  auto h = Histogram::New();
  for (double v : {1.0, 2.0, 3.0}) h->RecordValues(v, 1);
  h->Reset();
  h->RecordValues(7.0, 1);
  // 0x46 is 70, the bin of 7.0. Bins left over from before the reset would show up as a larger
  // header count or extra records.
  EXPECT_EQ(Bytes(*h), std::string("\x00\x01\x46\x00\x00\x01", 6));
}

TEST(Serialize, SinkErrorIsReturned) {
  auto h = Histogram::New();
  h->RecordValues(1, 1);
  auto failing = [](std::string_view) -> base::Result<void> { return base::Failf("disk full"); };
  auto r = h->Serialize(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
  r = h->SerializeB64(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
}

// The header counts bins in a signed 16-bit number: 32,767 bins fit, one more
// is refused rather than written with a wrong count.
TEST(Serialize, TooManyBinsForTheHeader) {
  std::vector<double> values;
  // One exponent adds 180 values and the size is tested only between exponents, so the loop stops
  // at 183 * 180 = 32,940 values, and the resize after sorting drops the surplus. The factor 1.001
  // moves a value off the lower edge of its bin, so rounding in pow can't push it into the
  // neighbour and lose a distinct bin.
  for (int e = -120; e <= 120 && values.size() < 32768; ++e) {
    for (int d = 10; d <= 99; ++d) {
      values.push_back(d * std::pow(10.0, e - 1) * 1.001);
      values.push_back(-d * std::pow(10.0, e - 1) * 1.001);
    }
  }
  std::sort(values.begin(), values.end());  // ascending: every insert appends
  values.resize(32768);
  auto h = Histogram::NewNoLocks();
  // Leaves out the last value, which is recorded further down to go from 32,767 bins to 32,768.
  for (size_t i = 0; i + 1 < values.size(); ++i) h->RecordValues(values[i], 1);
  ASSERT_EQ(histGetBins(*h).size(), 32767u);
  std::string bytes = Bytes(*h);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x7f\xff", 2));
  auto back = Read(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(histGetBins(**back).size(), 32767u);

  h->RecordValues(values.back(), 1);
  auto r = h->Serialize([](std::string_view) -> base::Result<void> {
    // ADD_FAILURE doesn't return from the function, so it can be used in a lambda that has a
    // result; the fatal macros need a void one.
    ADD_FAILURE() << "nothing may be written";
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("32768 bins"), std::string::npos) << r.error().message();
  EXPECT_FALSE(h->MarshalJSON().has_value());
}

TEST(Deserialize, Inputs) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: success
    std::vector<bin> bins;
  };
  // The header is signed, so ff ff reads as -1 and no record is read. "EOF" means the input was
  // used up exactly where a read began, "unexpected EOF" that a read got only part of its bytes: a
  // length byte of 1 asks for two count bytes, and a lone 05 is too few. A length of 8 is refused
  // before its count bytes are read.
  const Case cases[] = {
      {"negative count is empty", std::string("\xff\xff", 2), "", {}},
      {"zero count", std::string("\x00\x00", 2), "", {}},
      {"same bin twice adds up", std::string("\x00\x02\x0a\x00\x00\x02\x0a\x00\x00\x03", 10), "", {{10, 0, 5}}},
      {"same bin twice saturates",
       std::string("\x00\x02\x0a\x00\x07", 5) + std::string(8, '\xff') + std::string("\x0a\x00\x00\x01", 4),
       "",
       {{10, 0, kAllOnes}}},
      {"records out of order are sorted",
       std::string("\x00\x02\x14\x00\x00\x01\x0a\x00\x00\x01", 10),
       "",
       {{10, 0, 1}, {20, 0, 1}}},
      {"L of 8",
       std::string("\x00\x01\x0a\x00\x08", 5) + std::string(9, '\x01'),
       "encoding error: bvl value is greater than max allowable",
       {}},
      {"nothing", "", "EOF", {}},
      {"half a count", std::string("\x00", 1), "unexpected EOF", {}},
      {"no bin record", std::string("\x00\x01", 2), "EOF", {}},
      {"bin header cut", std::string("\x00\x01\x0a\x00", 4), "unexpected EOF", {}},
      {"count bytes cut", std::string("\x00\x01\x0a\x00\x01\x05", 6), "unexpected EOF", {}},
      {"second record missing", std::string("\x00\x02\x0a\x00\x00\x01", 6), "EOF", {}},
  };
  for (const Case& c : cases) {
    auto r = Read(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(histGetBins(**r), c.bins) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(Deserialize, ConsumesOneFormFromTheFront) {
  std::string two = std::string("\x00\x01\x0a\x00\x00\x01", 6) + std::string("\x00\x00", 2);
  std::string_view in = two;
  ASSERT_TRUE(Histogram::Deserialize(in).has_value());
  // The first form takes six of the eight bytes; the two left are a complete empty histogram.
  EXPECT_EQ(in.size(), 2u);
  ASSERT_TRUE(Histogram::Deserialize(in).has_value());
  EXPECT_TRUE(in.empty());
}

TEST(UnmarshalJSON, MergesIntoTheReceiver) {
  auto src = Histogram::New();
  src->RecordValues(1.0, 2);
  auto h = Histogram::New();
  h->RecordValues(1.0, 3);
  ASSERT_TRUE(h->UnmarshalJSON(src->MarshalJSON().value()).has_value());
  EXPECT_EQ(histGetBins(*h), (std::vector<bin>{{10, 0, 5}}));
}

TEST(UnmarshalJSON, BadInputChangesNothing) {
  // The last input holds one good record before the bad one. It leaves the receiver alone because
  // decoding fills a separate histogram that is merged only after complete success.
  const std::string inputs[] = {
      "123",               // not a string
      "\"AAEKAAAB",        // unterminated
      "\"AAEKAAAB\" x",    // trailing text
      "\"AAEKAA*B\"",      // not base64
      "\"AAEKAAA\"",       // base64 of the wrong length
      "\"AAEKAA==\"",      // bytes cut short
      "\"AAIKAAABCgAI\"",  // second record with L of 8
  };
  for (const std::string& in : inputs) {
    auto h = Histogram::New();
    h->RecordValues(2.0, 1);
    EXPECT_FALSE(h->UnmarshalJSON(in).has_value()) << in;
    EXPECT_EQ(histGetBins(*h), (std::vector<bin>{{20, 0, 1}})) << in;
  }
}

}  // namespace
}  // namespace llhist
