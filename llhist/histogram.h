// Log-linear histogram. A decade holds 90 bins of equal width; a bin's name is
// its value's first two significant digits (`val`, signed like the value) and
// a decimal exponent (`exp`). Bin (val, exp) with 10 <= val <= 99 holds
// val x 10^(exp-1) <= v < (val+1) x 10^(exp-1); a negative val holds the
// negative values of the same magnitudes. Bin (0, 0) holds 0 and magnitudes
// below 10^-128; bin (-1, 0) holds NaN, the infinities and magnitudes of
// 10^128 and more.
//
// Bins are kept sorted in real-number order: negative bins from the most
// negative up, then the zero bin, then the positive bins, and the NaN bin
// last. Counts saturate at 2^64 - 1.
//
// A histogram made by New() guards itself with a reader/writer lock, so
// several threads may record into it; one made by NewNoLocks() belongs to one
// thread. A histogram must not be merged into another that is at the same
// time being merged into it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace llhist {

struct bin {
  int8_t val = 0;
  int8_t exp = 0;
  uint64_t count = 0;

  friend bool operator==(const bin&, const bin&) = default;
};

// The bin that holds `d` (count 0).
bin setFromFloat64(double d);

class Histogram {
 public:
  // Empty, with room for 100 bins; New() locks, NewNoLocks() does not.
  static std::unique_ptr<Histogram> New();
  static std::unique_ptr<Histogram> NewNoLocks();

  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Records `n` samples of `v`. A negative n counts by its two's-complement
  // bits as an unsigned number; n = 0 still opens the bin.
  void RecordValues(double v, int64_t n);

  // Adds every bin of `o` to this histogram; nullptr changes nothing. Merging
  // a histogram into itself doubles its counts.
  void Merge(const Histogram* o);

  // Empties the histogram; its storage stays.
  void Reset();

  // Copies of the bins in use, in order.
  std::vector<bin> Bins() const;

  // Entries of bin storage; it grows in steps of 100.
  size_t allocd() const;

  // Byte form: a signed 16-bit big-endian bin count, then per bin `val`,
  // `exp`, L (count bytes - 1) and the count's L+1 bytes, least significant
  // first. Text form: that in standard base64. JSON form: the text form as a
  // JSON string.
  using ByteSink = std::function<base::Result<void>(std::string_view)>;

  // Writes the byte form to `w` (its error is returned as it is). A histogram
  // of more than 32,767 bins has no byte form and fails.
  base::Result<void> Serialize(const ByteSink& w) const;
  base::Result<void> SerializeB64(const ByteSink& w) const;
  base::Result<std::string> MarshalJSON() const;

  // Reads one byte form from the front of `in` and drops the bytes read.
  // Records for the same bin add up. Short data and an L above 7 fail.
  static base::Result<std::unique_ptr<Histogram>> Deserialize(std::string_view& in);

  // Decodes a JSON form and merges it into this histogram; on error nothing
  // is merged.
  base::Result<void> UnmarshalJSON(std::string_view json);

 private:
  explicit Histogram(bool useLocks);

  struct FindResult {
    bool found;
    size_t pos;
  };
  FindResult internalFind(const bin& hb) const;
  void insertBin(const bin& hb, uint64_t count);
  void insertNewBinAt(size_t pos, const bin& hb, uint64_t count);
  void updateOldBinAt(size_t pos, uint64_t count);
  void updateFast(size_t from);
  base::Result<void> serializeTo(std::string& out) const;

  std::vector<bin> bvs_;  // first used_ entries are the bins; size() is allocd
  size_t used_ = 0;
  // lookup_[exp byte][val byte] = position + 1 of that bin, 0 when unknown;
  // a row exists once a bin with its exponent has been indexed.
  std::array<std::unique_ptr<std::array<uint16_t, 256>>, 256> lookup_;
  mutable std::shared_mutex mutex_;
  const bool useLocks_;
};

// Copies of the histogram's bins in order (the same as h.Bins()).
std::vector<bin> histGetBins(const Histogram& h);

}  // namespace llhist
