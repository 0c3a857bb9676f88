/*
 * Checks the NNT binding against files built in memory by the libdrovel writer: reading through a
 * handle, refusal of damaged bytes, block rounding and the text form of a record.
 */
#include "migrate/nnt.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libdrovel/writer/nnt_writer.h"

namespace migrate {
namespace {

using libdrovel::Slot;

std::string File(uint32_t period, uint64_t epoch, uint64_t apocalypse, const std::vector<Slot>& slots) {
  auto bytes = libdrovel::WriteNNT(period, epoch, apocalypse, slots);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return a string.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

TEST(NNTBinding, HandleReadsTheFile) {
  auto h = nntAcquireTransient(File(300, 3000, 3900, {libdrovel::DoubleSlot(4.5, 2), std::nullopt}));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->Period(), 300u);
  EXPECT_EQ(h->Epoch(), 3000u);
  EXPECT_EQ(h->Apocalypse(), 3900u);
  nnt_multitype m;
  ASSERT_TRUE(h->GetFast(3000, m));
  EXPECT_EQ(m.value.v_double, 4.5);
  EXPECT_EQ(m.count, 2u);
  // 3300 is the slot written as nullopt and 3900 is the apocalypse itself; neither yields a
  // record.
  EXPECT_FALSE(h->GetFast(3300, m));
  EXPECT_FALSE(h->GetFast(3900, m));
  h->Release();
  EXPECT_EQ(h->get(), nullptr);
}

TEST(NNTBinding, BytesTheLibraryCannotOpen) {
  std::string good = File(60, 0, 60, {libdrovel::DoubleSlot(1)});
  // Empty input, a file cut to 40 bytes and a file with its first four bytes replaced must all
  // come back as errors.
  for (std::string bytes : {std::string(), good.substr(0, 40), std::string("NNT0") + good.substr(4)}) {
    auto h = nntAcquireTransient(bytes);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "nnt_acquire_transient() failed");
  }
}

TEST(NNTBinding, BlockFloor) {
  // Floors are multiples of 127 periods: 254 * 60 - 1 is period 253, and 253 / 127 = 1, giving 127
  // * 60. The largest uint64_t catches arithmetic that would wrap.
  struct {
    uint64_t t;
    uint32_t period;
    uint64_t floor;
  } cases[] = {
      {128 * 60, 60, 127 * 60}, {127 * 60, 60, 127 * 60}, {254 * 60 - 1, 60, 127 * 60},
      {0, 1, 0}, {126, 1, 0}, {1000, 7, 889},  // 1000/7 = 142, 142/127 = 1
      {std::numeric_limits<uint64_t>::max(), 1, std::numeric_limits<uint64_t>::max() / 127 * 127},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getNNTBlockFloor(c.t, c.period), c.floor) << c.t << " / " << c.period;
  }
}

TEST(NNTBinding, RecordInMessages) {
  nnt_multitype m{};
  m.type = NNT_TYPE_STRING;
  m.count = 3;
  m.stddev_present = 1;
  m.stddev = 1.5f;
  // Each byte differs so that order shows: the expected 8 7 6 5 4 3 2 1 is little-endian memory
  // order.
  m.value.v_uint64 = 0x0102030405060708ULL;
  // These values sit on both sides of the switch to exponent form: 1e6 and 1e-5 use it, 123456 and
  // 0.0001 do not. Counter fields left unset print as 0.
  m.min = 1e6f;
  m.max = 123456.0f;
  m.derivative = 0.0001f;
  m.derivative_stddev = 1e-5f;
  m.derivative_min = -2.5f;
  m.derivative_max = 0.1f;
  m.counter_max = std::numeric_limits<float>::infinity();
  EXPECT_EQ(formatNNTMultitype(m), "{7 3 1 1.5 [8 7 6 5 4 3 2 1] 1e+06 123456 0.0001 1e-05 -2.5 0.1 0 0 0 +Inf}");
}

}  // namespace
}  // namespace migrate
