// Raw numeric reads, text reads and activity rebuilds. A read that reaches a
// node which does not own the metric is answered from an owner, as a cluster
// proxies it.
#include <charconv>
#include <cmath>
#include <map>

#include <httplib.h>
#include <simdjson.h>

#include "base/json_writer.h"
#include "sim/cluster.h"
#include "sim/codec.h"
#include "sim/batch.h"
#include "sim/handlers.h"
#include "sim/joined.h"

namespace sim {

namespace {

// "12" or "12.250" seconds as milliseconds.
std::optional<int64_t> ParseTimestampMs(std::string_view text) {
  // Parses the whole seconds and the fraction apart, as integers, so no precision is lost to
  // floating point.
  int64_t secs = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, secs);
  if (ec != std::errc()) return std::nullopt;
  int64_t ms = 0;
  if (p != end) {
    if (*p != '.') return std::nullopt;
    ++p;
    int digits = 0;
    for (; p != end; ++p, ++digits) {
      if (*p < '0' || *p > '9') return std::nullopt;
      // Only three decimals count; further ones are checked to be digits and dropped. "12.2509"
      // gives 250 ms.
      if (digits < 3) ms = ms * 10 + (*p - '0');
    }
    if (digits == 0) return std::nullopt;
    // Pads a short fraction: "12.5" leaves ms at 5 after one digit, and two more steps make it
    // 500.
    for (; digits < 3; ++digits) ms *= 10;
  }
  // Keeps one second of room at both ends, so that neither the multiplication nor up to 999 added
  // milliseconds can overflow.
  if (secs > INT64_MAX / 1000 - 1 || secs < INT64_MIN / 1000 + 1) return std::nullopt;
  return secs * 1000 + (secs < 0 ? -ms : ms);
}

}  // namespace

// An owner answers from its own store alone, even when it lacks the metric; other nodes ask the
// cluster. proxied is set whether or not the metric is found, so callers can word their 404 by it,
// and may be null for callers that do not care.
NodeStore::Snapshot ReadMetric(Node& node, const MetricKey& key, bool* proxied) {
  const bool owner = node.cluster().placement().Owns(node.index(), key.uuid, key.name);
  if (proxied) *proxied = !owner;
  if (owner) return node.store().Get(key);
  return node.cluster().Find(key);
}

Reply HandleRawRead(Node& node, const httplib::Request& req, std::string_view raw_rest) {
  auto mp = SplitMetricPath(raw_rest);
  if (!mp) return ErrorReply(404, "not found");
  // A missing bound leaves that side of the range open.
  int64_t start = INT64_MIN, end = INT64_MAX;
  if (req.has_param("start_ts")) {
    auto v = ParseTimestampMs(req.get_param_value("start_ts"));
    if (!v) return ErrorReply(400, "invalid start_ts");
    start = *v;
  }
  if (req.has_param("end_ts")) {
    auto v = ParseTimestampMs(req.get_param_value("end_ts"));
    if (!v) return ErrorReply(400, "invalid end_ts");
    end = *v;
  }
  auto uuid = CanonicalUUID(mp->uuid);
  bool proxied = false;
  // An invalid UUID skips the lookup and ends in the same 404 as an unknown metric, with proxied
  // still false.
  NodeStore::Snapshot data = uuid ? ReadMetric(node, MetricKey{*uuid, mp->rest}, &proxied) : nullptr;
  if (!data) return ErrorReply(404, proxied ? "proxy: not found" : "not found");
  // Asks about the metric as a whole, not the range: a metric with numeric data but none between
  // start and end gives "[]", not a 404.
  if (!HasRaw(*data)) return ErrorReply(404, "no data found");
  // [[time,value],...], made as it is sent.
  struct Samples {
    NodeStore::Snapshot data;
    RawReader reader;
    bool first = true;
  };
  // The reader walks the data of the snapshot, so both are kept together until the stream is done.
  // Later writes do not change the reply under way.
  auto samples = std::make_shared<Samples>(Samples{data, RawReader(*data, start, end)});
  Reply r;
  r.body.push_back('[');
  r.stream = [samples](std::string& out) {
    int64_t ms = 0;
    std::optional<double> v;
    // An int64 takes at most 20 characters with its sign, so to_chars always has room.
    char digits[24];
    for (const size_t until = out.size() + kStreamPiece; out.size() < until;) {
      // When the samples run out the array is closed and false ends the stream.
      if (!samples->reader.Next(ms, v)) {
        out += ']';
        return false;
      }
      out += samples->first ? "[" : ",[";
      samples->first = false;
      out.append(digits, std::to_chars(digits, digits + sizeof digits, ms).ptr);
      out += ',';
      // A value without a JSON form (NaN, infinity) reads as no value.
      if (!v || !base::AppendJsonNumber(out, *v)) out += "null";
      out += ']';
    }
    return true;
  };
  return r;
}

Reply HandleTextRead(Node& node, std::string_view raw_rest) {
  // Only the first slash separates: standard Base64 may contain slashes itself, and those stay in
  // the name.
  size_t slash = raw_rest.find('/');
  if (slash == std::string_view::npos) return ErrorReply(404, "not found");
  auto uuid = CanonicalUUID(raw_rest.substr(0, slash));
  // Percent escapes are undone before Base64, since clients may escape characters such as "+", "/"
  // and "=" in a URL.
  auto encoded = PercentDecode(raw_rest.substr(slash + 1));
  auto name = encoded ? Base64Decode(*encoded) : std::nullopt;
  // The name is checked before the UUID, so a request with both wrong gets the 400.
  if (!name) return ErrorReply(400, "the metric name must be standard Base64");
  if (!uuid) return ErrorReply(404, "not found");
  bool proxied = false;
  NodeStore::Snapshot data = ReadMetric(node, MetricKey{*uuid, *name}, &proxied);
  if (!data) return ErrorReply(404, proxied ? "proxy: not found" : "not found");
  // The name length goes out in two bytes, so a longer name cannot be expressed in the reply.
  if (name->size() > 0xFFFF) return ErrorReply(500, "metric name too long for the text reply");
  // Every record repeats the UUID and the name.
  std::string prefix(reinterpret_cast<const char*>(ParseUUID(*uuid)->data()), 16);
  // The length goes low byte first: a name of 300 bytes (0x012C) is written as 0x2C, 0x01.
  prefix += static_cast<char>(name->size() & 0xFF);
  prefix += static_cast<char>(name->size() >> 8);
  prefix += *name;
  struct Records {
    NodeStore::Snapshot data;
    TextReader reader;
    std::string prefix;
  };
  auto records = std::make_shared<Records>(Records{data, TextReader(*data), std::move(prefix)});
  Reply r;
  r.content_type = std::string(kTextType);
  r.stream = [records](std::string& out) {
    // Writes the lowest bytes of v, least significant first, whatever the byte order of the
    // machine.
    auto put = [&out](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    int64_t ms = 0;
    std::optional<std::string> v;
    for (const size_t until = out.size() + kStreamPiece; out.size() < until;) {
      // The records need no closing mark, so a metric without texts gives an empty body.
      if (!records->reader.Next(ms, v)) return false;
      // Times go out as unsigned microseconds: 1500 ms is written as 1500000, and times before the
      // epoch as 0.
      put(static_cast<uint64_t>(ms < 0 ? 0 : ms) * 1000, 8);
      out += records->prefix;
      if (!v) {
        // This length marks a record without a value, and no value bytes follow it. An empty text
        // has length 0 instead.
        put(0xFFFF, 2);
      } else {
        put(v->size(), 2);  // longer values are refused when written
        out += *v;
      }
    }
    return true;
  };
  return r;
}

// Decodes the batch, groups its records by metric and stores each group on all owners of its
// metric. Bad records are only counted, while a batch that cannot be decoded is refused whole.
Reply HandleRawWrite(Node& node, const httplib::Request& req) {
  // The body says what it is: clients may leave out the media type.
  auto batch = DecodeMetricBatch(req.body);
  if (!batch) return ErrorReply(400, batch.error().message());
  const std::vector<BatchRecord>& records = batch->records;

  // Group the storable records by metric, keeping their order; metrics are
  // taken in key order.
  std::vector<std::vector<BatchRecord*>> by_key(batch->keys.size());
  uint64_t errors = 0;
  for (BatchRecord& r : batch->records) {
    if (r.error != 0) {
      ++errors;
      continue;
    }
    // r.key is an index into batch->keys. The pointers stay valid because batch->records is not
    // resized afterwards.
    by_key[r.key].push_back(&r);
  }
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < by_key.size(); ++k) {
    if (!by_key[k].empty()) order.push_back(k);
  }
  // Sorts the indexes, not the keys, since the records refer to keys by position.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return batch->keys[a] < batch->keys[b]; });
  Cluster& cluster = node.cluster();
  uint64_t misdirected = 0, updated = 0, forwarded = 0;
  for (uint32_t k : order) {
    const MetricKey& key = batch->keys[k];
    const std::vector<BatchRecord*>& recs = by_key[k];
    auto owners = cluster.Owners(key.uuid, key.name);
    const bool owner = std::find(owners.begin(), owners.end(), node.index()) != owners.end();
    // Without forward_raw, a node that is no owner stores nothing and reports the records as
    // misdirected.
    if (!owner && !cluster.settings().forward_raw) {
      misdirected += recs.size();
      continue;
    }
    if (!owner) forwarded += recs.size();
    // The samples are collected once, before the loop over the owners. Texts and histograms are
    // moved out of the batch, so collecting them again for a second owner would find them emptied.
    std::vector<std::pair<int64_t, std::optional<double>>> numbers;
    std::vector<std::pair<int64_t, std::optional<std::string>>> texts;
    std::vector<std::pair<int64_t, std::optional<HistogramSample>>> histograms;
    // Metrics without records never enter order, so lo and hi are both set below and recs.back()
    // exists.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    numbers.reserve(recs.size());
    for (BatchRecord* r : recs) {
      lo = std::min(lo, r->ms);
      hi = std::max(hi, r->ms);
      switch (r->kind) {
        case BatchRecord::Kind::kNumeric:
          numbers.emplace_back(r->ms, r->has_value ? std::optional<double>(r->number) : std::nullopt);
          break;
        case BatchRecord::Kind::kText:
          texts.emplace_back(
              r->ms, r->has_value ? std::optional<std::string>(std::move(batch->texts[r->payload])) : std::nullopt);
          break;
        case BatchRecord::Kind::kHistogram:
          histograms.emplace_back(r->ms, r->has_value
                                             ? std::optional<HistogramSample>(std::move(batch->histograms[r->payload]))
                                             : std::nullopt);
          break;
      }
    }
    // If the records of one metric disagree on the account, the last one in the batch wins.
    const int32_t account = recs.back()->account_id;
    // The node that takes a write stores it on every owner.
    for (int o : owners) {
      cluster.node(static_cast<size_t>(o)).store().Mutate(key, [&](MetricData& d) {
        d.account_id = account;
        // The comma operator puts both steps under the if, so the flag is set only when there are
        // samples to store.
        if (!numbers.empty()) d.numeric = true, d.raw.Put(numbers);
        if (!texts.empty()) d.text = true, d.texts.Put(texts);
        if (!histograms.empty()) d.histogram = true, d.histograms.Put(histograms);
        // One span covers the whole group, in seconds: records from 5500 to 9200 ms add 5 to 9,
        // including any gap between them.
        d.AddActivity(lo / 1000, hi / 1000);
      });
    }
    updated += recs.size();
  }
  // Every record is counted once as an error, misdirected or updated, however many owners stored
  // it. Forwarded records are also among the updated ones.
  Reply r = PutReply(errors, misdirected, records.size(), updated);
  r.forwarded = forwarded;
  return r;
}

base::Result<std::vector<ActivityEntry>> DecodeActivityRebuild(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(body.data(), body.size()).get(root)) {
    return base::Failf("invalid activity rebuild request: {}", simdjson::error_message(err));
  }
  simdjson::dom::array list;
  if (root.get(list)) return base::Failf("invalid activity rebuild request: expected a JSON array");
  std::vector<ActivityEntry> out;
  for (auto item : list) {
    std::string_view uuid, name;
    // One entry without both texts refuses the whole request, before anything is rebuilt.
    if (item["check_uuid"].get(uuid) || item["metric_name"].get(name)) {
      return base::Failf("invalid activity rebuild request: each entry needs check_uuid and metric_name texts");
    }
    // A bad UUID does not refuse the request: the entry keeps the text as sent and is marked
    // invalid, to be counted as an error later. The texts are copied because the views point into
    // the parser, which ends with this function.
    auto canonical = CanonicalUUID(uuid);
    out.push_back(
        ActivityEntry{MetricKey{canonical.value_or(std::string(uuid)), std::string(name)}, canonical.has_value()});
  }
  return out;
}

// Rebuilds on the receiving node only; unlike a raw write, nothing is passed to the other owners.
Reply HandleActivityRebuild(Node& node, const httplib::Request& req) {
  auto entries = DecodeActivityRebuild(req.body);
  if (!entries) return ErrorReply(400, entries.error().message());
  std::vector<MetricKey> keys;
  std::vector<bool> valid;
  for (ActivityEntry& e : *entries) {
    keys.push_back(std::move(e.key));
    valid.push_back(e.valid);
  }
  uint64_t errors = 0, misdirected = 0, updated = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!valid[i]) {
      ++errors;
    } else if (!node.cluster().placement().Owns(node.index(), keys[i].uuid, keys[i].name)) {
      ++misdirected;
    } else if (!node.store().Get(keys[i])) {
      ++errors;
    } else {
      node.store().Mutate(keys[i], [](MetricData& d) { RebuildJoinedActivity(d); });
      ++updated;
    }
  }
  return PutReply(errors, misdirected, keys.size(), updated);
}

}  // namespace sim
