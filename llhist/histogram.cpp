#include "llhist/histogram.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace llhist {

namespace {

constexpr size_t kGrowth = 100;
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// powerOfTen[i] is the double nearest to 10^e, e being i read as a signed
// byte. strtod rounds correctly, so each entry is the nearest double.
const std::array<double, 256> powerOfTen = [] {
  std::array<double, 256> t{};
  for (int i = 0; i < 256; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", static_cast<int>(static_cast<int8_t>(i)));
    t[static_cast<size_t>(i)] = std::strtod(text, nullptr);
  }
  return t;
}();

constexpr bin kZeroBin{0, 0, 0};
constexpr bin kNaNBin{-1, 0, 0};

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

// The sort key of a bin. Every bin whose val is 0 is the zero bin. Positive
// bins are ordered by the values they hold; a negative bin mirrors the
// positive bin of the same magnitude below zero, so the bins run in
// real-number order; the NaN bin comes after everything.
int32_t key(const bin& b) {
  if (b.val == 0) return 0;
  if (b.val == -1 && b.exp == 0) return 1 << 20;
  int32_t magnitude = (int32_t{b.exp} + 256) * 256 + std::abs(int32_t{b.val});
  return b.val > 0 ? magnitude : -magnitude;
}

// > 0: b sorts after a; < 0: before; 0: the same bin.
int32_t compare(const bin& a, const bin& b) { return key(b) - key(a); }

}  // namespace

bin setFromFloat64(double d) {
  if (!(std::fabs(d) <= std::numeric_limits<double>::max())) return kNaNBin;  // NaN, infinities
  if (d == 0) return kZeroBin;
  double magnitude = std::fabs(d);
  auto big_exp = static_cast<int64_t>(std::floor(std::log(magnitude) * 0.4342944819032518));
  if (big_exp < -128 || big_exp > 127) return big_exp < 0 ? kZeroBin : kNaNBin;
  auto exp = static_cast<int8_t>(big_exp);
  int64_t sign = d < 0 ? -1 : 1;
  auto digits = [&](int8_t e) {
    double x = std::floor(magnitude / powerOfTen[static_cast<uint8_t>(e)] * 10 + 1e-13);
    return static_cast<int8_t>(static_cast<int64_t>(x) * sign);
  };
  int8_t val = digits(exp);
  if (val == 100 || val == -100) {
    // 10^128 and beyond are not representable bins.
    if (exp == 127) return kNaNBin;
    val = static_cast<int8_t>(val / 10);
    ++exp;
  } else if (val > -10 && val < 10 && val != 0 && exp > -128) {
    // The logarithm came out one too high for a value just below a power of
    // ten: the value belongs to the top bin of the decade below.
    int8_t below = digits(static_cast<int8_t>(exp - 1));
    if ((below >= 10 && below <= 99) || (below <= -10 && below >= -99)) {
      val = below;
      --exp;
    }
  }
  if (val == 0) return kZeroBin;
  if ((val >= 10 && val <= 99) || (val <= -10 && val >= -99)) return bin{val, exp, 0};
  return kNaNBin;
}

Histogram::Histogram(bool useLocks) : bvs_(kGrowth), useLocks_(useLocks) {}

std::unique_ptr<Histogram> Histogram::New() { return std::unique_ptr<Histogram>(new Histogram(true)); }
std::unique_ptr<Histogram> Histogram::NewNoLocks() { return std::unique_ptr<Histogram>(new Histogram(false)); }

size_t Histogram::allocd() const {
  std::shared_lock lock(mutex_, std::defer_lock);
  if (useLocks_) lock.lock();
  return bvs_.size();
}

Histogram::FindResult Histogram::internalFind(const bin& hb) const {
  if (used_ == 0) return {false, 0};
  const auto& row = lookup_[static_cast<uint8_t>(hb.exp)];
  if (row) {
    uint16_t at = (*row)[static_cast<uint8_t>(hb.val)];
    if (at != 0) return {true, size_t{at} - 1u};
  }
  int64_t l = 0, r = static_cast<int64_t>(used_) - 1;
  int32_t rv = -1;
  while (l < r) {
    int64_t mid = (l + r) / 2;
    rv = compare(bvs_[static_cast<size_t>(mid)], hb);
    if (rv == 0) {
      l = r = mid;
    } else if (rv > 0) {
      l = mid + 1;
    } else {
      r = mid - 1;
    }
  }
  if (rv != 0) rv = compare(bvs_[static_cast<size_t>(l)], hb);
  auto pos = static_cast<size_t>(l);
  if (rv == 0) return {true, pos};
  return {false, rv < 0 ? pos : pos + 1};
}

void Histogram::updateOldBinAt(size_t pos, uint64_t count) { bvs_[pos].count = SaturatingAdd(bvs_[pos].count, count); }

void Histogram::insertNewBinAt(size_t pos, const bin& hb, uint64_t count) {
  if (used_ == bvs_.size()) {
    std::vector<bin> grown(bvs_.size() + kGrowth);
    std::copy(bvs_.begin(), bvs_.begin() + static_cast<std::ptrdiff_t>(pos), grown.begin());
    std::copy(bvs_.begin() + static_cast<std::ptrdiff_t>(pos), bvs_.begin() + static_cast<std::ptrdiff_t>(used_),
              grown.begin() + static_cast<std::ptrdiff_t>(pos) + 1);
    bvs_.swap(grown);
  } else {
    std::copy_backward(bvs_.begin() + static_cast<std::ptrdiff_t>(pos),
                       bvs_.begin() + static_cast<std::ptrdiff_t>(used_),
                       bvs_.begin() + static_cast<std::ptrdiff_t>(used_) + 1);
  }
  bvs_[pos] = bin{hb.val, hb.exp, count};
  ++used_;
}

void Histogram::updateFast(size_t from) {
  for (size_t i = from; i < used_; ++i) {
    auto& row = lookup_[static_cast<uint8_t>(bvs_[i].exp)];
    if (!row) row = std::make_unique<std::array<uint16_t, 256>>();  // zero-filled
    (*row)[static_cast<uint8_t>(bvs_[i].val)] = static_cast<uint16_t>(i + 1);
  }
}

void Histogram::insertBin(const bin& hb, uint64_t count) {
  FindResult f = internalFind(hb);
  if (f.found) {
    updateOldBinAt(f.pos, count);
    return;
  }
  insertNewBinAt(f.pos, hb, count);
  updateFast(f.pos);
}

void Histogram::RecordValues(double v, int64_t n) {
  bin hb = setFromFloat64(v);
  std::unique_lock lock(mutex_, std::defer_lock);
  if (useLocks_) lock.lock();
  insertBin(hb, static_cast<uint64_t>(n));
}

void Histogram::Merge(const Histogram* o) {
  if (o == nullptr) return;
  if (o == this) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (useLocks_) lock.lock();
    for (size_t i = 0; i < used_; ++i) updateOldBinAt(i, bvs_[i].count);
    return;
  }
  // o's lock first, released last.
  std::unique_lock other(o->mutex_, std::defer_lock);
  if (o->useLocks_) other.lock();
  std::unique_lock lock(mutex_, std::defer_lock);
  if (useLocks_) lock.lock();

  size_t i = 0, j = 0;
  while (i < used_ && j < o->used_) {
    const bin& ob = o->bvs_[j];
    int32_t d = compare(bvs_[i], ob);
    if (d > 0) {
      ++i;
    } else if (d < 0) {
      insertNewBinAt(i, ob, ob.count);
      ++i;
      ++j;
    } else {
      updateOldBinAt(i, ob.count);
      ++i;
      ++j;
    }
  }
  for (; j < o->used_; ++j) insertNewBinAt(used_, o->bvs_[j], o->bvs_[j].count);
  updateFast(0);
}

void Histogram::Reset() {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (useLocks_) lock.lock();
  for (auto& row : lookup_) {
    if (row) row->fill(0);
  }
  used_ = 0;
}

std::vector<bin> Histogram::Bins() const {
  std::shared_lock lock(mutex_, std::defer_lock);
  if (useLocks_) lock.lock();
  return std::vector<bin>(bvs_.begin(), bvs_.begin() + static_cast<std::ptrdiff_t>(used_));
}

std::vector<bin> histGetBins(const Histogram& h) { return h.Bins(); }

}  // namespace llhist
