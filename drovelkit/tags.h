// Tag search: the records of a search reply (also the records of a
// metric-locators file), their JSON forms, and the search options.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/json_writer.h"

namespace drovelkit {

// A latest value: JSON [time, value], value null when the node has none.
struct FindTagsLatestNumeric {
  int64_t Time = 0;
  std::optional<double> Value;

  base::Result<void> UnmarshalJSON(simdjson::ondemand::value& v);
  void MarshalJSON(base::JsonWriter& w) const;
  bool operator==(const FindTagsLatestNumeric&) const = default;
};

struct FindTagsLatestText {
  int64_t Time = 0;
  std::optional<std::string> Value;

  base::Result<void> UnmarshalJSON(simdjson::ondemand::value& v);
  void MarshalJSON(base::JsonWriter& w) const;
  bool operator==(const FindTagsLatestText&) const = default;
};

struct FindTagsLatestHistogram {
  int64_t Time = 0;
  std::optional<std::string> Value;  // the histogram's text form

  base::Result<void> UnmarshalJSON(simdjson::ondemand::value& v);
  void MarshalJSON(base::JsonWriter& w) const;
  bool operator==(const FindTagsLatestHistogram&) const = default;
};

struct FindTagsLatest {
  std::vector<FindTagsLatestNumeric> Numeric;      // "numeric"
  std::vector<FindTagsLatestText> Text;            // "text"
  std::vector<FindTagsLatestHistogram> Histogram;  // "histogram"

  bool operator==(const FindTagsLatest&) const = default;
};

// One metric of an account: the unit of work of a migration.
struct FindTagsItem {
  std::string UUID;                            // "uuid"
  std::vector<std::string> CheckTags;          // "check_tags"
  std::string MetricName;                      // "metric_name"
  std::string Type;                            // "Type": e.g. "numeric", "numeric,histogram"
  int64_t AccountID = 0;                       // "account_id"
  std::vector<std::vector<int64_t>> Activity;  // "activity"
  std::optional<FindTagsLatest> Latest;        // "latest"

  // Writes the item as a JSON object; members that are empty lists or none
  // are left out.
  void MarshalJSON(base::JsonWriter& w) const;
  bool operator==(const FindTagsItem&) const = default;
};

struct FindTagsOptions {
  // The activity window; sent only when both lie outside the first second of
  // the Unix epoch (a default-constructed time is the epoch).
  std::chrono::system_clock::time_point Start{};
  std::chrono::system_clock::time_point End{};
  int64_t Activity = 0;
  int64_t Latest = 0;
  int64_t CountOnly = 0;
  int64_t Limit = 0;  // 0: no "X-Drovel-Advisory-Limit" header
};

// The reply of a count-only search.
struct FindTagsCount {
  int64_t Count = 0;      // "count"
  bool Estimate = false;  // "estimate"
};

struct FindTagsResult {
  std::vector<FindTagsItem> Items;
  std::optional<FindTagsCount> FindCount;
  int64_t Count = 0;
};

// Readers of the JSON forms. The item readers match member names without
// regard to case, so a reply's "type" fills Type.
base::Result<void> ReadFindTagsItem(simdjson::ondemand::value& v, FindTagsItem& out);
// The root array of a search reply or a locators file; null gives no items.
base::Result<void> ReadFindTagsItems(simdjson::ondemand::document& doc, std::vector<FindTagsItem>& out);
base::Result<void> ReadFindTagsCount(simdjson::ondemand::document& doc, FindTagsCount& out);

// A JSON array of items, as a locators file holds them.
base::Result<std::string> MarshalFindTagsItems(const std::vector<FindTagsItem>& items);

// The body of a search reply read into `out`: the count of a count-only
// search, the items otherwise, and Count from `resultCount` (the reply's
// "X-Drovel-Search-Result-Count") when that reads as a number. Names that are
// not UTF-8 keep their bytes; `node` (its URL text) names the node when such
// a reply cannot be read.
base::Result<void> readFindTagsReply(std::string& body, std::string_view resultCount, bool countOnly,
                                     std::string_view node, FindTagsResult& out);

}  // namespace drovelkit
