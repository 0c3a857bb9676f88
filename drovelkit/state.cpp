/*
 * Decodes a node's state reply into a NodeState and refuses states whose rollup periods cannot be
 * used. readNodeStateReply handles a whole reply: it has ReadNodeState walk the root members,
 * handing sections to ReadRollup and flags to ReadFeatures, and only then runs checkRollupPeriods
 * over the filled record. The readers pick the target field by member name and leave unknown names
 * unstored. The first failure ends the read, except inside a section's aggregate, and each level
 * it passes may add the section, member or node to the message.
 */
#include "drovelkit/state.h"

#include <cmath>

#include "drovelkit/json_read.h"
#include "drovelkit/reply.h"

namespace drovelkit {

using jsonread::KeyIs;
using jsonread::Value;

base::Result<void> ReadFileSystemDetails(Value& v, FileSystemDetails& out) {
  return jsonread::ReadObject(v, "\"fs\"", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    if (key.Is("id")) return jsonread::ReadUint64(m, out.ID, "\"id\"");
    if (key.Is("totalMb")) return jsonread::ReadDouble(m, out.TotalMB, "\"totalMb\"");
    if (key.Is("availMb")) return jsonread::ReadDouble(m, out.FreeMB, "\"availMb\"");
    return {};
  });
}

// Sets just the counters that the reply names and does not clear `out`, so callers pass a fresh
// record. A failure leaves the counters read before it in place.
base::Result<void> ReadRollupDetails(Value& v, RollupDetails& out) {
  static constexpr struct {
    std::string_view name;
    std::string_view what;
    uint64_t RollupDetails::*field;
  } kCounters[] = {
      {"put.calls", "\"put.calls\"", &RollupDetails::PutCalls},
      {"put.elapsed_us", "\"put.elapsed_us\"", &RollupDetails::PutElapsedUS},
      {"get.calls", "\"get.calls\"", &RollupDetails::GetCalls},
      {"get.proxy_calls", "\"get.proxy_calls\"", &RollupDetails::GetProxyCalls},
      {"get.count", "\"get.count\"", &RollupDetails::GetCount},
      {"get.elapsed_us", "\"get.elapsed_us\"", &RollupDetails::GetElapsedUS},
      {"extend.calls", "\"extend.calls\"", &RollupDetails::ExtendCalls},
  };
  return jsonread::ReadObject(v, "rollup details", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    if (key.Is("fs")) return ReadFileSystemDetails(m, out.FilesSystem);
    for (const auto& c : kCounters) {
      // Member access binds tighter than `.*`, so the row's field pointer is taken first and then
      // applied to `out`.
      if (key.Is(c.name)) return jsonread::ReadUint64(m, out.*c.field, c.what);
    }
    return {};
  });
}

namespace {

// One period of a section's "rollups" list: a whole number (60.0 is 60). A
// fraction is refused rather than cut, since reads would then be built for
// a period the node does not keep.
base::Result<uint64_t> ReadPeriod(Value& v, size_t index) {
  uint64_t period = 0;
  // The integer read comes first because a double is exact for every whole number only up to 2^53.
  // Both 60.0 and -60 fail here and are tried again as doubles.
  if (v.get_uint64().get(period) == simdjson::SUCCESS) return period;
  double d = 0;
  // The upper bound is 2^64; casting a double that large to uint64_t would be undefined. -60 fails
  // the lower bound and ends in the type error below.
  if (v.get_double().get(d) == simdjson::SUCCESS && d >= 0 && d < 18446744073709551616.0) {
    if (d != std::floor(d)) return base::Failf("\"rollups\" element {}: {} is not a whole number of seconds", index, d);
    return static_cast<uint64_t>(d);
  }
  return base::Fail(jsonread::TypeError(fmt::format("\"rollups\" element {}", index), "non-negative number", v));
}

// Periods are u32 seconds in the rollup formats, and 0 would divide by zero.
base::Result<void> checkRollupPeriods(const NodeState& st) {
  // Stops at the first bad period. `section` is a ready-made message prefix, empty for the node's
  // own list.
  auto check = [](std::string_view section, const std::vector<uint64_t>& periods) -> base::Result<void> {
    for (uint64_t p : periods) {
      if (p == 0 || p > 4294967295u) {
        return base::Failf("{}rollup period {} is not a whole number of seconds from 1 to 4294967295", section, p);
      }
    }
    return {};
  };
  // The first element spells out the pair type, which the braced ones after it convert to. A
  // missing NNTBS section goes in as a null pointer and is skipped.
  for (const auto& [name, rollup] : {std::pair<std::string_view, const Rollup*>{"nnt", &st.NNT},
                                     {"nntbs", st.NNTBS ? &*st.NNTBS : nullptr},
                                     {"text", &st.Text},
                                     {"histogram", &st.Histogram}}) {
    if (rollup == nullptr) continue;
    if (auto r = check(fmt::format("section \"{}\": ", name), rollup->RollupList); !r) return r;
  }
  return check("", st.Rollups);
}

}  // namespace

base::Result<void> ReadRollup(Value& v, Rollup& out) {
  // Member names of a section are compared exactly: it is read as a map.
  out = Rollup{};
  // Entries gather here and reach `out` only when the whole section reads. The period list and
  // aggregate are written directly, so after a failure `out` may be partly filled.
  std::map<std::string, RollupDetails> entries;
  auto r = jsonread::ReadObject(v, "rollup section", [&](jsonread::Key& member, Value& m) -> base::Result<void> {
    std::string_view key = member.Text();
    if (key == "rollups") {
      // A repeated "rollups" member replaces the earlier list instead of adding to it.
      out.RollupList.clear();
      simdjson::ondemand::json_type type;
      // A value that is not an array, such as a number or null, leaves the list empty without
      // failing the section; a bad element inside an array does fail it.
      if (m.type().get(type) != simdjson::SUCCESS || type != simdjson::ondemand::json_type::array) return {};
      return jsonread::ReadArray(m, "\"rollups\"", [&](size_t i, Value& e) -> base::Result<void> {
        auto period = ReadPeriod(e, i);
        if (!period) return base::Fail(std::move(period.error()));
        out.RollupList.push_back(*period);
        return {};
      });
    }
    if (key == "aggregate") {
      // Counters that do not read leave the aggregate empty; the section
      // still reads.
      out.Aggregate = RollupDetails{};
      // The second reset drops what was read before the failure: with "get.calls": 5 followed by a
      // "put.calls" that is a text, GetCalls would otherwise stay 5.
      if (!ReadRollupDetails(m, out.Aggregate)) out.Aggregate = RollupDetails{};
      return {};
    }
    // "rollups" itself lacks the underscore, so it can never become an entry. Unlike the
    // aggregate, counters that do not read here fail the whole section.
    if (key.starts_with("rollup_")) {
      RollupDetails details;
      auto rd = ReadRollupDetails(m, details);
      if (!rd) return base::Fail(base::Error::Wrap(fmt::format("\"{}\": ", key), std::move(rd.error())));
      entries[std::string(key)] = details;
    }
    return {};
  });
  if (!r) return r;
  out.RollupEntries = std::move(entries);
  return {};
}

base::Result<void> ReadFeatures(Value& v, Features& out) {
  out = Features{};
  static constexpr struct {
    std::string_view name;
    bool Features::*flag;
  } kFlags[] = {
      {"text:store", &Features::TextStore},
      {"histogram:store", &Features::HistogramStore},
      {"nnt:second_order", &Features::NNTSecondOrder},
      {"histogram:dynamic_rollups", &Features::HistogramDynamicRollups},
      {"nnt:store", &Features::NNTStore},
      {"features", &Features::FeatureFlags},
  };
  return jsonread::ReadObject(v, "\"features\"", [&](jsonread::Key& member, Value& m) -> base::Result<void> {
    std::string_view key = member.Text();
    std::string text;
    // The value is read before its name is looked up, so an unknown feature that is not a text
    // fails the read too.
    auto r = jsonread::ReadString(m, text, fmt::format("feature \"{}\"", key));
    if (!r) return r;
    for (const auto& f : kFlags) {
      // A match stores false as well as true, so a later "0" for the same feature clears an
      // earlier "1".
      if (key == f.name) out.*f.flag = text == "1";
    }
    return {};
  });
}

base::Result<void> ReadNodeState(simdjson::ondemand::document& doc, NodeState& out) {
  struct Text {
    std::string_view name;
    std::string NodeState::*field;
  };
  struct Unsigned {
    std::string_view name;
    uint64_t NodeState::*field;
  };
  struct Float {
    std::string_view name;
    double NodeState::*field;
  };
  struct Section {
    std::string_view name;
    Rollup NodeState::*field;
  };
  // The tables are split by field type because each type has its own reader; another member of a
  // listed type needs just a row.
  static constexpr Text kTexts[] = {
      {"identity", &NodeState::Identity}, {"current", &NodeState::Current},         {"next", &NodeState::Next},
      {"version", &NodeState::Version},   {"application", &NodeState::Application},
  };
  static constexpr Unsigned kUnsigned[] = {
      {"base_rollup", &NodeState::BaseRollup},         {"nnt_cache_size", &NodeState::NNTCacheSize},
      {"rusage.maxrss", &NodeState::RUsageMaxRSS},     {"rusage.minflt", &NodeState::RUsageMinFLT},
      {"rusage.majflt", &NodeState::RUsageMajFLT},     {"rusage.nswap", &NodeState::RUsageNSwap},
      {"rusage.inblock", &NodeState::RUsageInBlock},   {"rusage.oublock", &NodeState::RUsageOuBlock},
      {"rusage.msgsnd", &NodeState::RUsageMsgSnd},     {"rusage.msgrcv", &NodeState::RUsageMsgRcv},
      {"rusage.nsignals", &NodeState::RUsageNSignals}, {"rusage.nvcsw", &NodeState::RUsageNvcSW},
      {"rusage.nivcsw", &NodeState::RUsageNivcSW},
  };
  static constexpr Float kFloats[] = {
      {"rusage.utime", &NodeState::RUsageUTime},
      {"rusage.stime", &NodeState::RUsageSTime},
      {"max_peer_lag", &NodeState::MaxPeerLag},
      {"avg_peer_lag", &NodeState::AvgPeerLag},
  };
  static constexpr Section kSections[] = {
      {"nnt", &NodeState::NNT}, {"text", &NodeState::Text}, {"histogram", &NodeState::Histogram}};

  // Members that the reply lacks must show their defaults, not values left from an earlier use of
  // `out`.
  out = NodeState{};
  return jsonread::ReadRootObject(doc, "object", "state", [&](jsonread::Key& key, Value& m) -> base::Result<void> {
    auto quoted = [](std::string_view name) { return fmt::format("\"{}\"", name); };
    auto in_section = [](std::string_view name, base::Result<void> r) -> base::Result<void> {
      if (!r) return base::Fail(base::Error::Wrap(fmt::format("section \"{}\": ", name), std::move(r.error())));
      return r;
    };
    for (const auto& f : kTexts) {
      if (key.Is(f.name)) return jsonread::ReadString(m, out.*f.field, quoted(f.name));
    }
    for (const auto& f : kUnsigned) {
      if (key.Is(f.name)) return jsonread::ReadUint64(m, out.*f.field, quoted(f.name));
    }
    for (const auto& f : kFloats) {
      if (key.Is(f.name)) return jsonread::ReadDouble(m, out.*f.field, quoted(f.name));
    }
    for (const auto& f : kSections) {
      if (key.Is(f.name)) return in_section(f.name, ReadRollup(m, out.*f.field));
    }
    // Kept out of kSections because its field is optional. An empty object still counts as
    // present, while null clears even a section read earlier in the same reply.
    if (key.Is("nntbs")) {
      bool is_null = false;
      if (m.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
        out.NNTBS.reset();
        return {};
      }
      out.NNTBS.emplace();
      return in_section("nntbs", ReadRollup(m, *out.NNTBS));
    }
    // This list goes through ReadUint64, which refuses 1e3; ReadPeriod, used inside sections,
    // takes it as 1000.
    if (key.Is("rollups")) return jsonread::ReadList(m, out.Rollups, "\"rollups\"", jsonread::ReadUint64);
    if (key.Is("features")) return ReadFeatures(m, out.Features);
    return {};
  });
}

base::Result<void> readNodeStateReply(std::string& body, std::string_view node, NodeState& out) {
  auto d = decodeReply(&body, [&](simdjson::ondemand::document& doc) { return ReadNodeState(doc, out); });
  if (!d) {
    base::Error e =
        base::Error::Wrap(fmt::format("the state reply of node {} could not be decoded: ", node), std::move(d.error()));
    // Set on the outermost error, so callers can test for this kind whatever the decoder's own
    // error was.
    e.set_kind(std::string(kUndecodableState));
    return base::Fail(std::move(e));
  }
  // Waits for the full decode because members come in any order: the message needs Identity, which
  // may follow the section at fault.
  if (auto c = checkRollupPeriods(out); !c) {
    base::Error e = base::Error::Wrap(
        fmt::format("node {} (node ID {}) reports an unusable state: ", node, out.Identity), std::move(c.error()));
    e.set_kind(std::string(kUndecodableState));
    return base::Fail(std::move(e));
  }
  return {};
}

}  // namespace drovelkit
