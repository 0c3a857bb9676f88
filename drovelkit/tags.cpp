/*
 * Turns search replies into FindTagsItem records or a count, and writes such records back as JSON.
 * readFindTagsReply drives the reading: it has the body decoded, and the item readers descend
 * member by member through On-Demand values. Item replies with bytes that are not UTF-8 take a
 * detour: withStandIns replaces those bytes before parsing, and restoreBytes puts them back in the
 * finished records. MarshalFindTagsItems writes a form that ReadFindTagsItems can read again.
 */
#include "drovelkit/tags.h"

#include <charconv>
#include <cctype>
#include <cmath>

#include "drovelkit/json_read.h"
#include "drovelkit/reply.h"

namespace drovelkit {

using jsonread::KeyIs;
using jsonread::Value;

namespace {

// The time of a latest value: a number, fraction dropped.
bool ReadLatestTime(Value& v, int64_t& out) {
  // Integers are tried first because a double holds them all exactly only up to 2^53. A failed
  // get_int64 leaves the value in place for get_double.
  if (v.get_int64().get(out) == simdjson::SUCCESS) return true;
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS) return false;
  // The upper bound is exclusive since 2^63 itself does not fit in int64_t, and a cast from
  // outside the range is undefined. NaN fails the negated test too. The cast goes toward zero:
  // 5000.9 gives 5000 and -2.5 gives -2.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// [time, value] of a latest value of `kind`; `read_value` reads a non-null
// value and reports whether it had the right kind.
template <typename Rec, typename ReadValue>
base::Result<void> ReadLatest(Value& v, std::string_view kind, Rec& out, ReadValue read_value) {
  out = Rec{};
  bool is_null = false;
  // Null is reported as a wrong length, with the word null in place of the raw text, before
  // get_array could make it a kind error.
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
    return base::Failf("unable to decode latest {} value, invalid length: {}: <nil>", kind, "null");
  }
  simdjson::ondemand::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) {
    return base::Fail(jsonread::TypeError(fmt::format("latest {} value", kind), "array", v));
  }
  std::string_view raw;
  size_t n = 0;
  // raw_json runs through the array to its end, so reset is needed before the elements can be
  // counted and read. The raw text is kept for the error messages, which quote the array as it was
  // sent.
  if (auto err = arr.raw_json().get(raw)) return base::Fail(jsonread::ParseError(err));
  if (auto err = arr.reset().error()) return base::Fail(jsonread::ParseError(err));
  if (auto err = arr.count_elements().get(n)) return base::Fail(jsonread::ParseError(err));
  if (n != 2) return base::Failf("unable to decode latest {} value, invalid length: {}: <nil>", kind, raw);
  size_t index = 0;
  for (auto item : arr) {
    Value e;
    if (auto err = item.get(e)) return base::Fail(jsonread::ParseError(err));
    if (index++ == 0) {
      if (!ReadLatestTime(e, out.Time)) {
        return base::Failf("unable to decode latest {} value, invalid timestamp: {}", kind, raw);
      }
      continue;
    }
    bool value_null = false;
    // out.Value is still unset from the reset at the top, which is how a null value is recorded.
    if (e.is_null().get(value_null) == simdjson::SUCCESS && value_null) continue;
    if (!read_value(e, out.Value)) {
      return base::Failf("unable to decode latest {} value, invalid value: {}", kind, raw);
    }
  }
  return {};
}

bool ReadNumberValue(Value& e, std::optional<double>& out) {
  double d = 0;
  if (e.get_double().get(d) != simdjson::SUCCESS) return false;
  out = d;
  return true;
}

// Copies the text, since get_string gives a view into the parser's buffer. Serves both text and
// histogram values.
bool ReadTextValue(Value& e, std::optional<std::string>& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return false;
  out.emplace(s);
  return true;
}

// Writes [time, value] with null for an unset value, the form ReadLatest takes. The type of
// Rec::Value picks the writer at compile time, so one template serves the three record types.
template <typename Rec>
void WriteLatest(base::JsonWriter& w, const Rec& rec) {
  w.BeginArray().Int(rec.Time);
  if (!rec.Value) {
    w.Null();
  } else if constexpr (std::is_same_v<decltype(Rec::Value), std::optional<double>>) {
    w.Double(*rec.Value);
  } else {
    w.String(*rec.Value);
  }
  w.EndArray();
}

template <typename Rec>
base::Result<void> ReadLatestList(Value& v, std::vector<Rec>& out, std::string_view what) {
  out.clear();
  return jsonread::ReadArray(v, what, [&](size_t, Value& e) { return out.emplace_back().UnmarshalJSON(e); });
}

template <typename Rec>
void WriteLatestList(base::JsonWriter& w, std::string_view key, const std::vector<Rec>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& rec : list) rec.MarshalJSON(w);
  w.EndArray();
}

// Member names other than these three are passed over without an error. A repeated name replaces
// the earlier list, as ReadLatestList clears it first.
base::Result<void> ReadLatestSet(Value& v, FindTagsLatest& out) {
  return jsonread::ReadObject(v, "\"latest\"", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    if (key.Is("numeric")) return ReadLatestList(m, out.Numeric, "\"numeric\"");
    if (key.Is("text")) return ReadLatestList(m, out.Text, "\"text\"");
    if (key.Is("histogram")) return ReadLatestList(m, out.Histogram, "\"histogram\"");
    return {};
  });
}

base::Result<void> ReadActivity(Value& v, std::vector<std::vector<int64_t>>& out) {
  out.clear();
  return jsonread::ReadArray(v, "\"activity\"", [&](size_t i, Value& e) -> base::Result<void> {
    auto r = jsonread::ReadList(e, out.emplace_back(), "\"activity\" range", jsonread::ReadInt64);
    if (!r) return base::Fail(base::Error::Wrap(fmt::format("element {}: ", i), std::move(r.error())));
    return r;
  });
}

}  // namespace

base::Result<void> FindTagsLatestNumeric::UnmarshalJSON(simdjson::ondemand::value& v) {
  return ReadLatest(v, "numeric", *this, ReadNumberValue);
}
base::Result<void> FindTagsLatestText::UnmarshalJSON(simdjson::ondemand::value& v) {
  return ReadLatest(v, "text", *this, ReadTextValue);
}
base::Result<void> FindTagsLatestHistogram::UnmarshalJSON(simdjson::ondemand::value& v) {
  return ReadLatest(v, "histogram", *this, ReadTextValue);
}

void FindTagsLatestNumeric::MarshalJSON(base::JsonWriter& w) const { WriteLatest(w, *this); }
void FindTagsLatestText::MarshalJSON(base::JsonWriter& w) const { WriteLatest(w, *this); }
void FindTagsLatestHistogram::MarshalJSON(base::JsonWriter& w) const { WriteLatest(w, *this); }

void FindTagsItem::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("uuid").String(UUID);
  if (!CheckTags.empty()) {
    w.Key("check_tags").BeginArray();
    for (const auto& tag : CheckTags) w.String(tag);
    w.EndArray();
  }
  w.Key("metric_name").String(MetricName);
  // Written with a capital, while ReadFindTagsItem asks for "type"; the match disregards case, so
  // both forms are read.
  w.Key("Type").String(Type);
  w.Key("account_id").Int(AccountID);
  if (!Activity.empty()) {
    w.Key("activity").BeginArray();
    for (const auto& range : Activity) {
      w.BeginArray();
      for (int64_t t : range) w.Int(t);
      w.EndArray();
    }
    w.EndArray();
  }
  // Depends on presence, not content: a Latest with three empty lists is written as "latest":{}
  // and reads back as present, not as none.
  if (Latest) {
    w.Key("latest").BeginObject();
    WriteLatestList(w, "numeric", Latest->Numeric);
    WriteLatestList(w, "text", Latest->Text);
    WriteLatestList(w, "histogram", Latest->Histogram);
    w.EndObject();
  }
  w.EndObject();
}

// Fills only the members that occur and leaves the others as they were, so ReadFindTagsItems
// passes a fresh item each time. Unknown names are skipped.
base::Result<void> ReadFindTagsItem(Value& v, FindTagsItem& out) {
  return jsonread::ReadObject(v, "item", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    if (key.Is("uuid")) return jsonread::ReadString(m, out.UUID, "\"uuid\"");
    if (key.Is("metric_name")) return jsonread::ReadString(m, out.MetricName, "\"metric_name\"");
    if (key.Is("type")) return jsonread::ReadString(m, out.Type, "\"Type\"");
    if (key.Is("account_id")) return jsonread::ReadInt64(m, out.AccountID, "\"account_id\"");
    if (key.Is("check_tags")) return jsonread::ReadList(m, out.CheckTags, "\"check_tags\"", jsonread::ReadString);
    if (key.Is("activity")) return ReadActivity(m, out.Activity);
    if (key.Is("latest")) {
      bool is_null = false;
      if (m.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
        out.Latest.reset();
        return {};
      }
      return ReadLatestSet(m, out.Latest.emplace());
    }
    return {};
  });
}

base::Result<void> ReadFindTagsItems(simdjson::ondemand::document& doc, std::vector<FindTagsItem>& out) {
  out.clear();
  return jsonread::ReadRootArray(
      doc, "array", "items",
      [&](size_t i, Value& e) -> base::Result<void> {
        auto r = ReadFindTagsItem(e, out.emplace_back());
        if (!r) return base::Fail(base::Error::Wrap(fmt::format("item {}: ", i), std::move(r.error())));
        return r;
      },
      [&](size_t n) { out.reserve(n); });
}

base::Result<void> ReadFindTagsCount(simdjson::ondemand::document& doc, FindTagsCount& out) {
  out = FindTagsCount{};
  return jsonread::ReadRootObject(doc, "object", "count", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    if (key.Is("count")) return jsonread::ReadInt64(m, out.Count, "\"count\"");
    if (key.Is("estimate")) return jsonread::ReadBool(m, out.Estimate, "\"estimate\"");
    return {};
  });
}

base::Result<std::string> MarshalFindTagsItems(const std::vector<FindTagsItem>& items) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& item : items) item.MarshalJSON(w);
  w.EndArray();
  return std::move(w).Take();
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it
// does not start with one.
size_t utf8Sequence(std::string_view s) {
  // `s` must not be empty, as its first byte is read unchecked. `cont` checks the bounds for the
  // later bytes, so a sequence cut off by the end gives 0.
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  // The narrower ranges for the second byte follow the UTF-8 definition: after E0 and F0 they keep
  // out overlong forms, after ED the surrogates, and after F4 what lies above U+10FFFF. C0, C1 and
  // F5 to FF start no sequence.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A search reply may carry a name that is not UTF-8 (the node stores names as
// bytes). The JSON parser refuses such a document whole, which would stop
// every metric of the account. Each stray byte is stood in for by a
// private-use character (U+10FE00 plus the byte) while parsing, and put back
// in the texts read, so the name keeps its bytes as the node gave them.
constexpr std::string_view kStandInLead = "\xF4\x8F";

// The top two bits of the byte go into the third byte of the sequence and the low six into the
// fourth: FF becomes F4 8F BB BF, which is U+10FEFF.
void appendStandIn(std::string& out, unsigned char b) {
  out += kStandInLead;
  out += static_cast<char>(0xB8 + (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
}

// The body with stand-ins, or none when it is UTF-8 already. `firstBad` is
// the offset of the first stray byte.
std::optional<std::string> withStandIns(std::string_view body, size_t& firstBad) {
  // Stays unset until the first stray byte, so a body that is UTF-8 throughout costs a scan and no
  // copy.
  std::optional<std::string> out;
  for (size_t i = 0; i < body.size();) {
    size_t n = utf8Sequence(body.substr(i));
    if (n > 0) {
      if (out) out->append(body.substr(i, n));
      i += n;
      continue;
    }
    if (!out) {
      firstBad = i;
      out.emplace();
      out->reserve(body.size() + 64);
      out->append(body.substr(0, i));
    }
    appendStandIn(*out, static_cast<unsigned char>(body[i]));
    ++i;
  }
  return out;
}

// Whether the body could hold a stand-in of its own, raw or escaped; then
// stand-ins cannot be told apart and are not used.
bool mayHoldStandIns(std::string_view body) {
  for (size_t at = body.find(kStandInLead); at != std::string_view::npos; at = body.find(kStandInLead, at + 1)) {
    if (at + 2 < body.size() && static_cast<unsigned char>(body[at + 2]) >= 0xB8 &&
        static_cast<unsigned char>(body[at + 2]) <= 0xBB) {
      return true;
    }
  }
  std::string lower(body);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\\udbff\\ude") != std::string::npos;
}

// Undoes appendStandIn: F4 8F BB BF gives (3 << 6) | 3F, which is FF. Other characters with the
// same lead are copied unchanged. The result need not be UTF-8, so this runs only after parsing.
void restoreBytes(std::string& s) {
  if (s.find(kStandInLead) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, kStandInLead) == 0 && i + 3 < s.size()) {
      const auto third = static_cast<unsigned char>(s[i + 2]);
      if (third >= 0xB8 && third <= 0xBB) {
        out += static_cast<char>(((third - 0xB8) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F));
        i += 4;
        continue;
      }
    }
    out += s[i++];
  }
  s.swap(out);
}

void restoreBytes(FindTagsItem& item) {
  restoreBytes(item.UUID);
  restoreBytes(item.MetricName);
  restoreBytes(item.Type);
  for (std::string& tag : item.CheckTags) restoreBytes(tag);
  if (item.Latest) {
    for (auto& v : item.Latest->Text) {
      if (v.Value) restoreBytes(*v.Value);
    }
    for (auto& v : item.Latest->Histogram) {
      if (v.Value) restoreBytes(*v.Value);
    }
  }
}

// Up to 40 bytes around `at`, escaped, to show where a reply goes wrong.
std::string excerpt(std::string_view body, size_t at) {
  const size_t from = at > 20 ? at - 20 : 0;
  std::string out;
  for (unsigned char c : body.substr(from, 40)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// A decimal signed 64-bit integer with an optional sign and nothing else.
bool parseCount(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  // from_chars takes a minus but no plus, so the plus is removed by hand. "+-1" has to be refused
  // here, as from_chars would read the rest as -1.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return false;
  }
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The whole text must be used up: "12abc" stops at the "a" and is refused. `out` may have been
  // written by then, so it counts only when this returns true.
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

base::Result<void> readFindTagsReply(std::string& body, std::string_view resultCount, bool countOnly,
                                     std::string_view node, FindTagsResult& out) {
  out = FindTagsResult{};
  base::Result<void> d;
  if (countOnly) {
    FindTagsCount count;
    d = decodeReply(&body, [&](simdjson::ondemand::document& doc) { return ReadFindTagsCount(doc, count); });
    if (d) out.FindCount = count;
  } else {
    size_t firstBad = 0;
    std::optional<std::string> patched = withStandIns(body, firstBad);
    // Checked before decoding: afterwards restoreBytes would turn the body's own characters of
    // that range into single bytes as well.
    if (patched && mayHoldStandIns(body)) {
      return base::Failf(
          "the search reply from {} holds bytes that are not UTF-8 at offset {} (\"{}\"); leave that metric out "
          "with a metric-locators file",
          node, firstBad, excerpt(body, firstBad));
    }
    std::string* text = patched ? &*patched : &body;
    d = decodeReply(text, [&](simdjson::ondemand::document& doc) { return ReadFindTagsItems(doc, out.Items); });
    if (patched) {
      if (!d) {
        return base::Failf(
            "the search reply from {} holds bytes that are not UTF-8 at offset {} (\"{}\"), and it "
            "cannot be read: {}",
            node, firstBad, excerpt(body, firstBad), d.error().message());
      }
      for (FindTagsItem& item : out.Items) restoreBytes(item);
    }
  }
  if (!d) return d;
  // Items is empty for a count-only search, so Count is then 0 unless `resultCount` gives a
  // number; the count from the body is found in FindCount only.
  out.Count = static_cast<int64_t>(out.Items.size());
  if (int64_t n = 0; parseCount(resultCount, n)) out.Count = n;
  return {};
}

}  // namespace drovelkit
