/*
 * Turns a node's JSON reply into samples or a write summary. The raw reader walks the root array
 * and appends one record per inner array, so samples keep the reply's order; the summary reader
 * walks the root object and fills counters by key. Failures come back as results, and those of the
 * raw reader get a common prefix.
 */
#include "drovelkit/raw.h"

#include "base/memory.h"

#include "drovelkit/json_read.h"

namespace drovelkit {

using jsonread::KeyIs;
using jsonread::Value;

namespace {

base::Error SampleError(size_t index, std::string_view what) {
  return base::Error::Format("raw sample {}: {}", index, what);
}

// The time of one sample, in whole milliseconds.
bool ReadMillis(Value& v, int64_t& ms) {
  // Integers go first because a double is exact only up to 2^53: 9223372036854775807 would not
  // survive the path below.
  if (v.get_int64().get(ms) == simdjson::SUCCESS) return true;
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS) return false;
  // Casting a double outside the int64 range is undefined, so 1e30 stops here. The upper bound is
  // exclusive because 2^63 itself does not fit, and the negated test also refuses NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  ms = static_cast<int64_t>(d);
  return true;
}

base::Result<void> ReadSample(Value& v, size_t index, RawNumericValue& out) {
  simdjson::ondemand::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) {
    // A null sample counts as one that is too short, not as a wrong type.
    bool is_null = false;
    if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
      return base::Fail(SampleError(index, "has fewer than two elements"));
    }
    return base::Fail(SampleError(index, "is not an array"));
  }
  size_t n = 0;
  for (auto item : arr) {
    Value e;
    if (auto err = item.get(e)) return base::Fail(jsonread::ParseError(err));
    if (n == 0) {
      int64_t ms = 0;
      if (!ReadMillis(e, ms)) return base::Fail(SampleError(index, "time is not a number of milliseconds"));
      out.Time = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
    } else if (n == 1) {
      double d = 0;
      bool is_null = false;
      if (e.get_double().get(d) == simdjson::SUCCESS) {
        out.Value = d;
      } else if (e.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
        out.Value.reset();
      } else {
        return base::Fail(SampleError(index, "value is neither a number nor null"));
      }
    } else {
      // Leaves n at 2, so the length check below passes and extra elements are never read.
      break;
    }
    ++n;
  }
  if (n < 2) return base::Fail(SampleError(index, "has fewer than two elements"));
  return {};
}

}  // namespace

base::Result<void> ReadRawNumericValues(simdjson::ondemand::document& doc, std::vector<RawNumericValue>& out) {
  out.clear();
  auto r = jsonread::ReadRootArray(
      doc, "array of arrays", "raw reply", [&](size_t i, Value& e) { return ReadSample(e, i, out.emplace_back()); },
      [&](size_t n) {
        // Reserving comes first: the advice applies to the buffer that the samples are then
        // written into.
        out.reserve(n);
        base::AdviseHugePages(out.data(), n * sizeof(RawNumericValue));
      });
  // On failure, out still holds the samples read so far, the unfinished one included.
  if (!r) return base::Fail(base::Error::Wrap("failed to deserialize raw numeric response ", std::move(r.error())));
  return {};
}

base::Result<void> ReadQuarnelPutResponse(simdjson::ondemand::document& doc, QuarnelPutResponse& out) {
  // Members the reply leaves out must read 0, not keep an earlier reply's counts.
  out = QuarnelPutResponse{};
  return jsonread::ReadRootObject(doc, "object", "put response",
                                  [&](jsonread::Key& key, Value& m) -> base::Result<void> {
                                    if (key.Is("errors")) return jsonread::ReadUint64(m, out.Errors, "\"errors\"");
                                    if (key.Is("misdirected"))
                                      return jsonread::ReadUint64(m, out.Misdirected, "\"misdirected\"");
                                    if (key.Is("records")) return jsonread::ReadUint64(m, out.Records, "\"records\"");
                                    if (key.Is("updated")) return jsonread::ReadUint64(m, out.Updated, "\"updated\"");
                                    return {};
                                  });
}

}  // namespace drovelkit
