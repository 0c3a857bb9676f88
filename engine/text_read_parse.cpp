/*
 * Decodes a text reply in a single forward pass, one batch record per stream record, in stream
 * order. A record is 8 bytes of microseconds, 16 of UUID, a 2-byte name length, the name, a 2-byte
 * signed value length and the value, integers little-endian. The UUID and name in the stream are
 * only compared from record to record; the output takes its identity from the requested metric.
 * The first bad record fails the whole parse, so no partial list is returned.
 */
#include <cstring>

#include "engine/text_read.h"

namespace engine {

namespace plix = wire::plix;

std::string uuidText(const unsigned char* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, so 32 digits and 4 dashes fill the 36 reserved
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

namespace {

// Builds the value byte by byte, lowest first, so neither alignment nor host byte order matters:
// bytes 2c 01 read as 300.
template <typename T>
T readLE(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace

base::Result<std::vector<plix::MetricT>> parseTextMetric(const drovelkit::FindTagsItem& metric, int32_t account,
                                                         std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  std::vector<plix::MetricT> out;
  // Points into `data`, as `prevName` does; null until the first record is complete, which then
  // sets the identity later ones must match.
  const unsigned char* prevUUID = nullptr;
  std::string_view prevName;
  size_t pos = 0;
  auto truncated = [&](size_t at, std::string_view what) {
    return base::Failf("invalid text data for metric {}: record at offset {} ends inside its {}", metric.MetricName, at,
                       what);
  };
  while (pos < n) {
    const size_t start = pos;
    // The fixed part is 8 + 16 + 2 = 26 bytes. Since pos never exceeds n, the unsigned subtraction
    // cannot wrap, here or in the checks below.
    if (n - pos < 26) return truncated(start, "header");
    uint64_t micros = readLE<uint64_t>(p + pos);
    const unsigned char* uuid = p + pos + 8;
    uint16_t nameLen = readLE<uint16_t>(p + pos + 24);
    pos += 26;
    // Compared before the name's bounds check, so a foreign UUID is reported even when its record
    // is also cut short.
    if (prevUUID != nullptr && std::memcmp(uuid, prevUUID, 16) != 0) {
      return base::Failf("Invalid UUID: {}", uuidText(uuid));
    }
    if (n - pos < nameLen) return truncated(start, "name");
    std::string_view name(data.data() + pos, nameLen);
    pos += nameLen;
    if (prevUUID != nullptr && name != prevName) return base::Failf("Invalid metric: {}", name);
    if (n - pos < 2) return truncated(start, "value length");
    int16_t valueLen = static_cast<int16_t>(readLE<uint16_t>(p + pos));
    pos += 2;

    plix::MetricValueUnionT value;
    // -1 (bytes ff ff) marks an absent string with no value bytes after it, while length 0 yields
    // a present, empty string.
    if (valueLen == -1) {
      value.Type = plix::MetricValueUnionAbsentStringValue;
      value.Value = plix::AbsentStringValueT{};
    } else if (valueLen < 0) {
      return base::Failf("invalid text data for metric {}: record at offset {} has value length {}", metric.MetricName,
                         start, valueLen);
    } else {
      if (n - pos < static_cast<size_t>(valueLen)) return truncated(start, "value");
      value.Type = plix::MetricValueUnionStringValue;
      value.Value = plix::StringValueT{std::string(data.substr(pos, static_cast<size_t>(valueLen)))};
      pos += static_cast<size_t>(valueLen);
    }

    plix::MetricT& m = out.emplace_back();
    // Microseconds to milliseconds, rounding down: 2,000,999 becomes 2000.
    m.Timestamp = micros / 1000;
    m.CheckUuid = metric.UUID;
    m.AccountId = account;
    m.Value.emplace();
    m.Value->Name = metric.MetricName;
    m.Value->Value = std::move(value);

    prevUUID = uuid;
    prevName = name;
  }
  return out;
}

// Takes the ends in stream order without searching for a minimum or maximum, and turns
// milliseconds into whole seconds.
std::pair<uint64_t, uint64_t> readTextTimeRange(const std::vector<plix::MetricT>& data) {
  if (data.empty()) return {0, 0};
  return {data.front().Timestamp / 1000, data.back().Timestamp / 1000};
}

}  // namespace engine
