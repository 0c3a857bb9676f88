/*
 * Checks the NNT reader and writer against each other: WriteNNT builds a file in memory, Open
 * hands a heap copy to the reader, and the tests query it by time. Damaged copies of a good file
 * must be refused on opening, and impossible series must be refused by the writer with an exact
 * message. The last test reads several files at once, one handle per thread.
 */
#include "drovel/nnt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libdrovel/writer/nnt_writer.h"

namespace {

using libdrovel::Slot;
using libdrovel::WriteNNT;

// Opens a malloc'ed copy of `bytes`; the handle owns the copy, and a failed
// open leaves it to us.
struct Open {
  // The extra byte keeps malloc from being asked for 0 bytes, which may return null. The empty
  // case then reaches the reader's length check rather than its null check.
  explicit Open(const std::string& bytes) {
    void* copy = std::malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    h = nnt_acquire_transient(copy, bytes.size());
    if (h == nullptr) std::free(copy);
  }
  // A failed open leaves h null, which the release function accepts.
  ~Open() { nnt_release_readfast(h); }
  // A copy would release the same handle twice.
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  nnt_handle_readfast* h;
};

// Gives the statistics differing values, so the byte comparison in ReportsHeaderTimesAndSlots
// notices a field that is lost or swapped.
nnt_multitype FullRecord() {
  nnt_multitype m{};
  m.type = NNT_TYPE_INT64;
  m.count = 17;
  m.stddev_present = 1;
  m.stddev = 1.5f;
  m.value.v_int64 = -1234567890123LL;
  m.min = -2;
  m.max = 3;
  m.derivative = 4;
  m.derivative_stddev = 5;
  m.derivative_min = 6;
  m.derivative_max = 7;
  m.counter = 8;
  m.counter_stddev = 9;
  m.counter_min = 10;
  m.counter_max = 11;
  return m;
}

// If writing fails, the expectation records the message and the empty string returned is then
// refused by the reader, so the caller's handle check fails too.
std::string File(uint32_t period, uint64_t epoch, uint64_t apocalypse, const std::vector<Slot>& slots) {
  auto bytes = WriteNNT(period, epoch, apocalypse, slots);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

TEST(NNTReader, ReportsHeaderTimesAndSlots) {
  // Five slots of 60 s from 600; the second is a hole, the last two lie past
  // the slots given and are holes too.
  std::string bytes = File(60, 600, 900, {FullRecord(), std::nullopt, libdrovel::DoubleSlot(2.5, 3)});
  ASSERT_EQ(bytes.size(), 32u + 5 * 64);
  Open f(bytes);
  ASSERT_NE(f.h, nullptr);
  EXPECT_EQ(std::string(f.h->hdr.version, 4), "NNT1");
  EXPECT_EQ(f.h->hdr.period, 60u);
  EXPECT_EQ(f.h->hdr.epoch, 600u);
  EXPECT_EQ(f.h->len, bytes.size());

  uint64_t t = 0;
  EXPECT_EQ(nnt_get_fast_epoch(f.h, &t), 0);
  EXPECT_EQ(t, 600u);
  EXPECT_EQ(nnt_get_fast_apocalypse(f.h, &t), 0);
  EXPECT_EQ(t, 900u);

  nnt_multitype m;
  ASSERT_EQ(nnt_get_fast(f.h, 600, &m), 1);
  nnt_multitype want = FullRecord();
  EXPECT_EQ(std::memcmp(&m, &want, sizeof m), 0) << "every byte of the record comes back";
  // Slot (720 - 600) / 60 = 2 comes right after the hole, so this also shows that a hole takes up
  // a full record.
  ASSERT_EQ(nnt_get_fast(f.h, 720, &m), 1);
  EXPECT_EQ(m.type, NNT_TYPE_DOUBLE);
  EXPECT_EQ(m.count, 3u);
  EXPECT_EQ(m.value.v_double, 2.5);

  struct {
    uint64_t whence;
    const char* why;
  } none[] = {
      {660, "hole"},
      {780, "past the slots given"},
      {840, "last slot, a hole"},
      {900, "at the end"},
      {599, "before the epoch"},
      {0, "zero"},
      {601, "off the period grid"},
      {UINT64_MAX, "far past the end"},
  };
  // A time without a slot is an ordinary answer of 0; negative results are kept for null
  // arguments, as checked below.
  for (const auto& c : none) {
    EXPECT_EQ(nnt_get_fast(f.h, c.whence, &m), 0) << c.why;
  }
  EXPECT_LT(nnt_get_fast(f.h, 600, nullptr), 0);
  EXPECT_LT(nnt_get_fast_epoch(nullptr, &t), 0);
  EXPECT_LT(nnt_get_fast_apocalypse(f.h, nullptr), 0);
}

// With the end equal to the epoch the file is just the 32-byte header. Time 1000 is already
// outside, because the end is exclusive.
TEST(NNTReader, EmptySeriesOpensWithoutSlots) {
  Open f(File(10, 1000, 1000, {}));
  ASSERT_NE(f.h, nullptr);
  nnt_multitype m;
  EXPECT_EQ(nnt_get_fast(f.h, 1000, &m), 0);
}

TEST(NNTReader, RejectsBytesThatAreNotAFile) {
  // Three slots, the last two holes: 32 + 3 * 64 = 224 bytes. Each case below spoils one property
  // of this file.
  const std::string good = File(10, 100, 130, {libdrovel::DoubleSlot(1)});
  // Returns a copy of the good file with n bytes at offset at overwritten; the length stays the
  // same.
  auto with = [&](size_t at, const void* v, size_t n) {
    std::string b = good;
    std::memcpy(b.data() + at, v, n);
    return b;
  };
  uint32_t zero32 = 0, two = 2, four = 4;
  // The epoch is 100 and the period 10, so 90 lies before the start and 135 leaves a remainder of
  // 5.
  uint64_t early = 90, offgrid = 135;
  struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {good.substr(0, 31), "shorter than a header"},
      {good.substr(0, good.size() - 1), "last record cut"},
      {good + std::string(64, '\0'), "one record too many"},
      {with(0, "NNT2", 4), "unknown version"},
      {with(4, &zero32, 4), "period 0"},
      {with(16, &early, 8), "end before the epoch"},
      {with(16, &offgrid, 8), "end off the period grid"},
      {with(24, &two, 4), "slot count below the span"},
      {with(24, &four, 4), "slot count above the span"},
  };
  for (const auto& c : cases) {
    Open f(c.bytes);  // a library that freed the rejected buffer would double-free here
    EXPECT_EQ(f.h, nullptr) << c.why;
  }
  // Length 32 satisfies the header minimum, so only the null check can refuse this call.
  EXPECT_EQ(nnt_acquire_transient(nullptr, 32), nullptr);
}

TEST(NNTWriter, RejectsSeriesItCannotWrite) {
  std::vector<Slot> two(2, libdrovel::DoubleSlot(1));
  struct {
    uint32_t period;
    uint64_t epoch, apocalypse;
    size_t slots;
    const char* error;
  } cases[] = {
      {0, 0, 0, 0, "invalid NNT period: 0"},
      {10, 100, 90, 0, "NNT end 90 is before the epoch 100"},
      {10, 100, 105, 0, "NNT span 100..105 is not a multiple of the period 10"},
      {10, 100, 110, 2, "2 slots given for an NNT file of 1 slots"},
      {1, 0, uint64_t{1} << 32, 0, "NNT file too long: 4294967296 slots"},
  };
  for (const auto& c : cases) {
    // The last case spans 2^32 slots, one more than the 32-bit count can hold, and must fail
    // before any memory is reserved for the records.
    auto r = WriteNNT(c.period, c.epoch, c.apocalypse, std::span(two).first(c.slots));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(NNTReader, DistinctHandlesOnSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr uint64_t kSlots = 2000;
  std::vector<std::string> files;
  for (int t = 0; t < kThreads; t++) {
    std::vector<Slot> slots;
    // Each file's values start at t * 10000 and cover only 2000 numbers, so no two files share a
    // value and a mix-up between handles changes a sum.
    for (uint64_t i = 0; i < kSlots; i++) slots.push_back(libdrovel::DoubleSlot(double(t * 10000 + i)));
    files.push_back(File(t + 1, 1000, 1000 + (t + 1) * kSlots, slots));
  }
  std::vector<double> sums(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it. The vectors captured by
    // reference are not resized while the threads run, and each thread writes only its own sum.
    threads.emplace_back([&, t] {
      Open f(files[t]);
      if (f.h == nullptr) return;
      nnt_multitype m;
      // Stops at the first time without a slot, which is the end of the file, as the file has no
      // holes.
      for (uint64_t w = 1000; nnt_get_fast(f.h, w, &m) == 1; w += f.h->hdr.period) sums[t] += m.value.v_double;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    // Exact comparison works because every partial sum is a whole number far below 2^53. Thread 1
    // expects 10000 * 2000 + 1999000 = 21999000.
    EXPECT_EQ(sums[t], double(t * 10000) * kSlots + double(kSlots * (kSlots - 1) / 2)) << "thread " << t;
  }
}

}  // namespace
