/*
 * Turns a metric batch buffer into compact records that refer by index to shared keys, texts,
 * histograms and error messages. A buffer that does not verify fails the whole call, while a bad
 * record only gets an error index and decoding goes on, so the records keep the number and order
 * of the posted list. A run of samples of one metric reuses the key of the last record that had
 * one made or looked up; other repeats are found through a map.
 */
#include "sim/batch.h"

#include <map>

#include "wire/plix_read.h"
#include "sim/codec.h"

namespace sim {

// The fields fill 32 bytes exactly: two single bytes and two of padding, three 4-byte fields, then
// the 8-byte time and the 8-byte union.
static_assert(sizeof(BatchRecord) == 32, "a batch record grew");

namespace plix = wire::plix;

namespace {

// The name of a batch record as stored: the name, then its stream tags as
// "|ST[a,b]".
std::string FullName(const plix::MetricValue& v) {
  std::string name(v.Name());
  // Without tags the name stands alone; "cpu" with tags a and b becomes "cpu|ST[a,b]". Tags keep
  // their order in the buffer, so the same tags in another order give a different name.
  if (v.StreamTagsLength() > 0) {
    name += "|ST[";
    for (size_t i = 0; i < v.StreamTagsLength(); ++i) {
      if (i > 0) name += ',';
      name += v.StreamTags(i);
    }
    name += ']';
  }
  return name;
}

// True when two records name the same metric in the same words, so the key
// made for the first serves the second. Both have a value.
bool SameNaming(const plix::Metric& a, const plix::Metric& b) {
  // The UUIDs are compared as written. Two spellings of one UUID merely fail this shortcut; the
  // map lookup on the canonical form can still join them.
  if (a.CheckUuid() != b.CheckUuid()) return false;
  plix::MetricValue va, vb;
  a.Value(va);
  b.Value(vb);
  if (va.Name() != vb.Name()) return false;
  const size_t na = va.StreamTagsLength();
  if (na != vb.StreamTagsLength()) return false;
  for (size_t i = 0; i < na; ++i) {
    if (va.StreamTags(i) != vb.StreamTags(i)) return false;
  }
  return true;
}

}  // namespace

base::Result<MetricBatch> DecodeMetricBatch(std::string_view bytes) {
  switch (plix::CheckMetricListBuffer(bytes)) {
    case wire::BufferCheck::kOk:
      break;
    case wire::BufferCheck::kTooShort:
    case wire::BufferCheck::kNoIdentifier:
      return base::Failf("invalid metric batch: no \"{}\" identifier", plix::metricListFileIdentifier);
    case wire::BufferCheck::kMalformed:
      return base::Failf("invalid metric batch: the buffer does not verify");
  }
  const plix::MetricList list = plix::GetRootAsMetricList(bytes);
  MetricBatch batch;
  std::vector<BatchRecord>& out = batch.records;
  // A batch without a metric list is valid and gives no records.
  if (!list.HasMetrics()) return batch;
  out.reserve(list.MetricsLength());
  // The last record whose key was made, and where that key is.
  plix::Metric keyed;
  bool have_keyed = false;
  uint32_t key_of_keyed = 0;
  std::map<MetricKey, uint32_t> key_index;
  plix::Metric m;
  for (size_t j = 0; list.Metrics(m, j); ++j) {
    BatchRecord& r = out.emplace_back();
    // The size is taken after the push, so the first reason gets 1 and 0 stays free to mean
    // storable.
    auto fail = [&](std::string why) {
      batch.errors.push_back(std::move(why));
      r.error = static_cast<uint32_t>(batch.errors.size());
    };
    // Account and time are filled in before any check, so a refused record carries them too. A
    // timestamp above INT64_MAX does not fit here and is refused below.
    r.account_id = m.AccountId();
    r.ms = static_cast<int64_t>(m.Timestamp());
    plix::MetricValue v;
    const bool has_v = m.Value(v);
    const bool named = m.HasCheckUuid() && has_v && v.Name().size() > 0;
    const bool same = named && have_keyed && SameNaming(keyed, m);
    // For a repeated metric the empty string just gets past the UUID check below; it never becomes
    // part of a key, because that branch reuses the earlier index.
    auto uuid = same               ? std::optional<std::string>(std::string())
                : m.HasCheckUuid() ? CanonicalUUID(m.CheckUuid())
                                   : std::nullopt;
    if (!uuid) {
      fail("missing or invalid check UUID");
    } else if (!has_v || v.Name().size() == 0) {
      fail("missing metric name");
    } else if (m.Timestamp() > static_cast<uint64_t>(INT64_MAX)) {
      fail("timestamp out of range");
    } else {
      if (same) {
        r.key = key_of_keyed;
      } else {
        MetricKey key{std::move(*uuid), FullName(v)};
        // The current key count is the index a new key would get, and it is ignored when the key
        // is already known. For metrics A, B, A the third record differs from the last keyed one,
        // B, and the map gives it index 0 again. The key is made before the value is checked, so a
        // key may belong to records that all fail.
        auto [it, added] = key_index.try_emplace(key, static_cast<uint32_t>(batch.keys.size()));
        if (added) batch.keys.push_back(std::move(key));
        r.key = it->second;
        keyed = m;
        have_keyed = true;
        key_of_keyed = r.key;
      }
      const uint8_t type = v.ValueType();
      // For the absent kinds the type alone says everything, so a missing value table is no error
      // and has_value stays false.
      const bool absent_kind = type == plix::MetricValueUnionAbsentNumericValue ||
                               type == plix::MetricValueUnionAbsentStringValue ||
                               type == plix::MetricValueUnionAbsentHistogramValue;
      auto number = [&](double x) {
        r.has_value = true;
        r.number = x;
      };
      if (type == plix::MetricValueUnionNONE) {
        fail("no value");
      } else if (!v.HasValue() && !absent_kind) {
        fail("value table missing");
      } else {
        // This unpacks the value into an object of its own, which lets the text and the buckets be
        // moved or copied out independently of the buffer.
        plix::MetricValueUnionT value = v.Value();
        switch (type) {
          case plix::MetricValueUnionIntValue:
            number(std::get<plix::IntValueT>(value.Value).Value);
            break;
          case plix::MetricValueUnionUintValue:
            number(std::get<plix::UintValueT>(value.Value).Value);
            break;
          case plix::MetricValueUnionLongValue:
            // A double holds integers exactly up to 2^53, so larger 64-bit values are rounded:
            // 9007199254740993 is stored as 9007199254740992.
            number(static_cast<double>(std::get<plix::LongValueT>(value.Value).Value));
            break;
          case plix::MetricValueUnionUlongValue:
            number(static_cast<double>(std::get<plix::UlongValueT>(value.Value).Value));
            break;
          case plix::MetricValueUnionDoubleValue:
            number(std::get<plix::DoubleValueT>(value.Value).Value);
            break;
          case plix::MetricValueUnionAbsentNumericValue:
            break;
          case plix::MetricValueUnionStringValue: {
            r.kind = BatchRecord::Kind::kText;
            std::string& s = std::get<plix::StringValueT>(value.Value).Value;
            // The text reply carries a value length of 15 bits.
            if (s.size() > 0x7FFF) {
              // A text of 32767 bytes is kept and one of 32768 is refused. The refused record
              // still has kind text, but no value and no payload.
              fail("text value longer than 32767 bytes");
              break;
            }
            r.has_value = true;
            r.payload = static_cast<uint32_t>(batch.texts.size());
            batch.texts.push_back(std::move(s));
            break;
          }
          case plix::MetricValueUnionAbsentStringValue:
            r.kind = BatchRecord::Kind::kText;
            break;
          case plix::MetricValueUnionHistogram: {
            r.kind = BatchRecord::Kind::kHistogram;
            HistogramSample h;
            // A histogram without a bucket list is stored as an empty histogram, which is a
            // present value, unlike the absent kind.
            if (const auto& buckets = std::get<plix::HistogramT>(value.Value).Buckets) {
              for (const plix::HistogramBucketT& b : *buckets) h.push_back(HistogramBucket{b.Val, b.Exp, b.Count});
            }
            r.has_value = true;
            r.payload = static_cast<uint32_t>(batch.histograms.size());
            batch.histograms.push_back(std::move(h));
            break;
          }
          case plix::MetricValueUnionAbsentHistogramValue:
            r.kind = BatchRecord::Kind::kHistogram;
            break;
          default:
            fail(fmt::format("value of unknown type {}", static_cast<int>(type)));
            break;
        }
      }
    }
  }
  return batch;
}

}  // namespace sim
