/*
 * Reads a node's statistics into a DOM tree that is kept whole, and looks up single texts in it by
 * path. ReadStats checks the kind of the reply's root and hands its raw JSON to Stats::Parse,
 * which parses it into a document of its own. The accessors walk that document on each call
 * through Text.
 */
#include "drovelkit/stats.h"

#include "drovelkit/json_read.h"

namespace drovelkit {

namespace {

// The last member of `obj` named `key` (a map keeps the last of repeated
// names).
bool LastMember(simdjson::dom::object obj, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (auto field : obj) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

}  // namespace

base::Result<Stats> Stats::Parse(std::string_view json) {
  // parse_into_document puts the tree in `doc`, with its strings copied into it, so neither the
  // padded copy nor the parser has to outlive this call.
  simdjson::padded_string padded(json);
  auto doc = std::make_shared<simdjson::dom::document>();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse_into_document(*doc, padded).get(root)) {
    return base::Fail(jsonread::ParseError(err));
  }
  Stats s;
  // doc_ stays unset for null, so empty() is true; the object {} gives a document, and empty() is
  // false.
  if (root.is_null()) return s;
  if (!root.is_object()) return base::Failf("cannot read statistics: want object");
  s.doc_ = std::move(doc);
  return s;
}

std::string Stats::Text(std::initializer_list<std::string_view> path) const {
  if (doc_ == nullptr) return "";
  simdjson::dom::element at = doc_->root();
  for (std::string_view step : path) {
    simdjson::dom::object obj;
    if (at.get_object().get(obj) != simdjson::SUCCESS) return "";
    // `obj` was taken from `at` beforehand, so `at` can be overwritten with the member found.
    if (!LastMember(obj, step, at)) return "";
  }
  std::string_view text;
  if (at.get_string().get(text) != simdjson::SUCCESS) return "";
  return std::string(text);
}

std::string Stats::Identity() const { return Text({"identity", "_value"}); }
std::string Stats::CurrentTopology() const { return Text({"topology", "current", "_value"}); }
std::string Stats::NextTopology() const { return Text({"topology", "next", "_value"}); }
std::string Stats::SemVer() const { return Text({"semver", "_value"}); }

base::Result<void> ReadStats(simdjson::ondemand::document& doc, Stats& out) {
  // Cleared first, so a failure leaves an empty tree and not an earlier one.
  out = Stats{};
  std::string_view raw;
  simdjson::ondemand::json_type type;
  if (auto err = doc.type().get(type)) return base::Fail(jsonread::ParseError(err));
  if (type != simdjson::ondemand::json_type::object && type != simdjson::ondemand::json_type::null) {
    return base::Failf("cannot read statistics: want object, got {}", jsonread::KindName(type));
  }
  if (auto err = doc.raw_json().get(raw)) return base::Fail(jsonread::ParseError(err));
  auto stats = Stats::Parse(raw);
  if (!stats) return base::Fail(std::move(stats.error()));
  out = std::move(*stats);
  return {};
}

}  // namespace drovelkit
