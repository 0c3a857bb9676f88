// The statistics of a node, as its "/stats.json" endpoint gives them: a
// free-form tree, from which the client takes the node's identity, its
// current topology and its version.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/error.h"

namespace drovelkit {

class Stats {
 public:
  Stats() = default;

  // The tree read from `json`, which must be an object (or null, an empty
  // tree).
  static base::Result<Stats> Parse(std::string_view json);

  // "identity"."_value"; empty when a step is missing or of another kind.
  std::string Identity() const;
  // "topology"."current"."_value".
  std::string CurrentTopology() const;
  // "topology"."next"."_value".
  std::string NextTopology() const;
  // "semver"."_value".
  std::string SemVer() const;

  // The text at the end of a path of member names, each step an object but
  // the last, which must be a text; empty otherwise. Of members that repeat a
  // name, the last counts.
  std::string Text(std::initializer_list<std::string_view> path) const;

  bool empty() const { return doc_ == nullptr; }

 private:
  std::shared_ptr<simdjson::dom::document> doc_;  // immutable once read
};

// Reads the root of `doc` into `out`.
base::Result<void> ReadStats(simdjson::ondemand::document& doc, Stats& out);

}  // namespace drovelkit
