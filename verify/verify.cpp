/*
 * Compares metrics between a source and a destination cluster and reduces the findings to an exit
 * status. QuarnelVerify plans the run, lists the destination account once and hands the metrics to
 * workers. A metric that has flows and is listed goes through a Comparison, which gathers
 * differences and read failures of raw, rollup and text data into one MetricOutcome; judge turns
 * that into a verdict. Workers share the plan and the listing through const references. The main
 * loop takes the outcomes back in list order, and it alone updates the summary, prints the blocks
 * and appends the report lines.
 */
#include "verify/verify.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include <unistd.h>

#include "base/output.h"
#include "drovelkit/version.h"
#include "engine/cluster_context.h"
#include "engine/format.h"
#include "engine/kinds.h"
#include "engine/opts.h"
#include "engine/ordered_workers.h"
#include "engine/plan.h"
#include "engine/progress.h"
#include "engine/raw_read.h"
#include "engine/report.h"
#include "engine/retry.h"
#include "engine/rollup_read.h"
#include "engine/share.h"
#include "engine/text_read.h"
#include "verify/opts.h"
#include "wire/nntbs_read.h"
#include "wire/plix.h"

namespace verify {

using engine::clusterContext;
using engine::elapsedSince;
using engine::Flow;
using engine::Options;
using engine::OrderedWorkers;
using engine::Plan;
using engine::ProgressReporter;
using engine::RunRecord;

namespace nntbs = wire::nntbs;
namespace plix = wire::plix;

// Metrics compared at the same time unless --concurrency says otherwise.
constexpr size_t kVerifyWorkers = 8;

// Doubled braces print as single ones, so a slot reads `{count 3 value 7 ...}`; ` zero` appears at
// the end only when the flag is set.
std::string formatRollupSlot(const RollupSlot& s) {
  return fmt::format(
      "{{count {} value {} type {} stddev {} derivative {} derivative_stddev {} counter {} "
      "counter_stddev {}{}}}",
      s.count, s.value, s.valueType, s.stddev, s.derivative, s.derivativeStddev, s.counter, s.counterStddev,
      s.zero ? " zero" : "");
}

// Flattens the buffer into a map from slot start to contents. A block stores its floor alone, so a
// datum's time follows from its position: with floor 1200 and period 60, data 0, 1 and 2 lie at
// 1200, 1260 and 1320. Sides that split the same slots into different blocks thus give equal maps.
base::Result<std::map<uint64_t, RollupSlot>> rollupSlots(std::string_view buffer) {
  // The walk below has no error path of its own, so a malformed buffer has to be turned away here.
  if (auto v = engine::verifyNNTMerge(buffer); !v) return base::Fail(v.error());
  std::map<uint64_t, RollupSlot> out;
  const nntbs::NNTMerge root = nntbs::GetRootAsNNTMerge(buffer);
  nntbs::NNTMergeOp op;
  for (size_t i = 0; root.Ops(op, i); ++i) {
    nntbs::NNT nnt;
    for (size_t j = 0; op.Nnt(nnt, j); ++j) {
      const uint64_t period = nnt.Period();
      nntbs::NNTBlock block;
      for (size_t k = 0; nnt.Blocks(block, k); ++k) {
        uint64_t t = block.BlockFloor();
        nntbs::NNTDatum d;
        for (size_t n = 0; block.Data(d, n); ++n) {
          const uint64_t at = t;
          // Advanced before the absent check, so that a gap still takes up its period and later
          // data keep their times.
          t += period;
          // An absent datum makes no slot and so compares like a slot the side does not hold at
          // all.
          if (d.ValueType() == nntbs::NumericValueAbsentValue) continue;
          RollupSlot s;
          s.zero = d.Zero();
          s.count = d.Count();
          s.stddev = d.Stddev();
          s.valueType = d.ValueType();
          // A value type whose member table is missing reads as 0.
          const nntbs::NumericValueT v = d.Value();
          std::visit(
              [&s]<typename M>(const M& m) {
                // Other alternatives of the union leave s.value as RollupSlot initialises it.
                if constexpr (std::is_same_v<M, nntbs::IntValueT> || std::is_same_v<M, nntbs::UintValueT> ||
                              std::is_same_v<M, nntbs::LongValueT> || std::is_same_v<M, nntbs::UlongValueT> ||
                              std::is_same_v<M, nntbs::DoubleValueT>) {
                  // The five numeric types are brought to double so that one field serves them;
                  // valueType still records which it was.
                  s.value = static_cast<double>(m.V);
                }
              },
              v.Value);
          s.derivative = d.Derivative();
          s.derivativeStddev = d.DerivativeStddev();
          s.counter = d.Counter();
          s.counterStddev = d.CounterStddev();
          // If two data fall on the same time, the later one in buffer order stays.
          out[at] = s;
        }
      }
    }
  }
  return out;
}

namespace {

// Collects differences, naming the first `limit`.
class DifferenceCollector {
 public:
  explicit DifferenceCollector(size_t limit) : limit_(limit) {}
  void add(std::string text) {
    // Counting goes on past the limit while the lines stop there: 8 raw differences with limit 5
    // keep five texts, and finish adds the line "3 more raw differences".
    if (++found_.count <= static_cast<int64_t>(limit_)) found_.lines.push_back(std::move(text));
  }
  // `what` names the kind in the line that counts the rest ("raw differences").
  DifferenceList finish(std::string_view what) {
    if (found_.count > static_cast<int64_t>(limit_)) {
      found_.lines.push_back(fmt::format("{} more {}", found_.count - static_cast<int64_t>(limit_), what));
    }
    // Moves the list out, so a collector is good for a single finish.
    return std::move(found_);
  }

 private:
  size_t limit_;
  DifferenceList found_;
};

}  // namespace

// Merges one comparison's findings. differenceCount takes the full count, which may exceed the
// number of lines because those are capped. byKind has one entry per kind and period: two owners
// with 2 and 3 differences in the same 60 s rollup give one entry of 5.
void MetricOutcome::add(DifferenceList found, std::string_view dataKind, uint64_t period) {
  differenceCount += found.count;
  for (std::string& line : found.lines) differences.push_back(std::move(line));
  if (found.count == 0 || dataKind.empty()) return;
  for (KindDifferences& k : byKind) {
    if (k.kind == dataKind && k.period == period) {
      k.count += found.count;
      return;
    }
  }
  byKind.push_back({std::string(dataKind), period, found.count});
}

// Works in two passes: first the slots that the destination lacks or holds with other contents,
// then those it alone has. Lines are therefore in time order within each pass, and missing or
// differing slots use up the limit before extra ones do.
DifferenceList diffRollupSlots(const std::map<uint64_t, RollupSlot>& source, const std::map<uint64_t, RollupSlot>& dest,
                               size_t limit) {
  DifferenceCollector diffs(limit);
  for (const auto& [t, s] : source) {
    auto it = dest.find(t);
    if (it == dest.end()) {
      diffs.add(fmt::format("slot {} missing at dest (source {})", t, formatRollupSlot(s)));
    } else if (!(it->second == s)) {
      diffs.add(
          fmt::format("slot {} differs: source {}, dest {}", t, formatRollupSlot(s), formatRollupSlot(it->second)));
    }
  }
  for (const auto& [t, d] : dest) {
    if (!source.contains(t)) diffs.add(fmt::format("slot {} only at dest ({})", t, formatRollupSlot(d)));
  }
  return diffs.finish("differences");
}

namespace {

// A sample can exist without a value; "absent" keeps it apart from a sample of 0.
std::string formatRawValue(const drovelkit::RawNumericValue& v) {
  return v.Value ? fmt::format("{}", *v.Value) : "absent";
}

// Walks both lists in step, so both must be in ascending time order. Source times 10, 20, 30
// against 10, 30, 40: 10 pairs up, 20 is missing at dest, 30 pairs up, 40 is only at dest. Samples
// of equal time pair one to one, so a duplicate that one side alone holds counts as a difference.
DifferenceList diffRaw(const std::vector<drovelkit::RawNumericValue>& src,
                       const std::vector<drovelkit::RawNumericValue>& dst, size_t limit = 5) {
  DifferenceCollector diffs(limit);
  size_t i = 0, j = 0;
  auto ms = [](const drovelkit::RawNumericValue& v) { return v.Time.time_since_epoch().count(); };
  while (i < src.size() || j < dst.size()) {
    // The size checks come before the time comparison, because the list that is used up must not
    // be indexed; the rest of the other list is then reported sample by sample.
    if (j == dst.size() || (i < src.size() && ms(src[i]) < ms(dst[j]))) {
      diffs.add(fmt::format("raw sample at {} ms missing at dest (source {})", ms(src[i]), formatRawValue(src[i])));
      ++i;
    } else if (i == src.size() || ms(dst[j]) < ms(src[i])) {
      diffs.add(fmt::format("raw sample at {} ms only at dest ({})", ms(dst[j]), formatRawValue(dst[j])));
      ++j;
    } else {
      if (src[i].Value != dst[j].Value) {
        diffs.add(fmt::format("raw sample at {} ms differs: source {}, dest {}", ms(src[i]), formatRawValue(src[i]),
                              formatRawValue(dst[j])));
      }
      ++i;
      ++j;
    }
  }
  return diffs.finish("raw differences");
}

// diffText compares these texts instead of the values, so two values that format alike are equal.
// The quotes keep a string that reads none apart from a record without a value.
std::string formatTextValue(const plix::MetricT& m) {
  if (!m.Value || !m.Value->Value) return "none";
  if (m.Value->Value->Type == plix::MetricValueUnionAbsentStringValue) return "absent";
  if (const auto* s = std::get_if<plix::StringValueT>(&m.Value->Value->Value)) return fmt::format("\"{}\"", s->Value);
  return "?";
}

// Records are keyed by timestamp, so the two sides may come in any order. Where several records of
// one side share a timestamp, the last one in the list counts.
DifferenceList diffText(const std::vector<plix::MetricT>& src, const std::vector<plix::MetricT>& dst,
                        size_t limit = 5) {
  DifferenceCollector diffs(limit);
  std::map<uint64_t, std::string> a, b;
  for (const auto& m : src) a[m.Timestamp] = formatTextValue(m);
  for (const auto& m : dst) b[m.Timestamp] = formatTextValue(m);
  for (const auto& [t, v] : a) {
    auto it = b.find(t);
    if (it == b.end()) {
      diffs.add(fmt::format("text sample at {} ms missing at dest (source {})", t, v));
    } else if (it->second != v) {
      diffs.add(fmt::format("text sample at {} ms differs: source {}, dest {}", t, v, it->second));
    }
  }
  for (const auto& [t, v] : b) {
    if (!a.contains(t)) diffs.add(fmt::format("text sample at {} ms only at dest ({})", t, v));
  }
  return diffs.finish("text differences");
}

}  // namespace

// A failure outranks differences, since the part that was not read may hold anything. The verdicts
// skipped and missing are not decided here: they are set where no comparison takes place.
Verdict judge(const MetricOutcome& o) {
  if (!o.failures.empty()) return Verdict::unreadable;
  if (!o.differences.empty()) return Verdict::different;
  return Verdict::equal;
}

// Returns an empty string for a metric with nothing to show, which the main loop takes as no
// output. Failures are listed before differences, so an UNREADABLE block still shows what differed
// in the parts that could be read.
std::string formatOutcome(std::string_view display, const MetricOutcome& o) {
  const char* head = nullptr;
  switch (o.kind) {
    case Verdict::skipped:
    case Verdict::equal:
      return "";
    case Verdict::missing:
      return fmt::format("MISSING {}\n", display);
    case Verdict::different:
      head = "DIFF";
      break;
    case Verdict::unreadable:
      head = "UNREADABLE";
      break;
  }
  std::string out = fmt::format("{} {}\n", head, display);
  for (const auto* list : {&o.failures, &o.differences}) {
    for (const std::string& text : *list) {
      // A failure's text may run over several lines (a node's reply body):
      // every line stays under its metric.
      std::string_view rest = text;
      while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      // The first line of a text is indented by two spaces and its further lines by four, so that
      // a reply body of several lines still reads as one entry.
      std::string_view indent = "  ";
      for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        out += fmt::format("{}{}\n", indent, rest.substr(0, nl));
        indent = "    ";
      }
      // The last line has no newline left to find, so it is written after the loop.
      out += fmt::format("{}{}\n", indent, rest);
    }
  }
  return out;
}

// Keeps compared equal to the sum of equal, different, missing and unreadable; skipped metrics
// stay outside it.
void VerifySummary::add(const MetricOutcome& o) {
  if (o.kind == Verdict::skipped) {
    ++skipped;
    return;
  }
  ++compared;
  switch (o.kind) {
    case Verdict::equal:
      ++equal;
      break;
    case Verdict::different:
      ++different;
      // Differences of an unreadable metric do not enter this total, which the summary line shows
      // as belonging to the different metrics.
      differences += o.differenceCount;
      break;
    case Verdict::missing:
      ++missing;
      break;
    case Verdict::unreadable:
      ++unreadable;
      break;
    case Verdict::skipped:
      break;
  }
}

namespace {

// The unreadable case leaves the switch for the final return, which gives the function a result on
// each path without a default case.
std::string_view verdictName(Verdict v) {
  switch (v) {
    case Verdict::skipped:
      return "skipped";
    case Verdict::equal:
      return "equal";
    case Verdict::different:
      return "different";
    case Verdict::missing:
      return "missing";
    case Verdict::unreadable:
      break;
  }
  return "unreadable";
}

}  // namespace

// Builds one JSON object for a metric. It carries the differences as counts per kind and period;
// their texts go to standard output through formatOutcome. An unreadable metric can have both
// counts and errors.
std::string formatMetricReport(int64_t index, const drovelkit::FindTagsItem& metric, const MetricOutcome& o) {
  base::JsonWriter w = engine::reportObject("metric");
  w.Key("index").Int(index).Key("uuid").String(metric.UUID).Key("name").String(metric.MetricName);
  engine::writeReportKinds(w, metric.Type);
  w.Key("outcome").String(verdictName(o.kind));
  if (o.kind == Verdict::different || o.kind == Verdict::unreadable) {
    w.Key("difference_count").Int(o.differenceCount);
    w.Key("differences").BeginArray();
    for (const KindDifferences& k : o.byKind) {
      w.BeginObject().Key("kind").String(k.kind);
      // The string must match the kind that Comparison::rollups passes to MetricOutcome::add, or
      // the period is left out.
      if (k.kind == "rollup") w.Key("period").Uint(k.period);
      w.Key("count").Int(k.count).EndObject();
    }
    w.EndArray();
  }
  if (!o.failures.empty()) {
    w.Key("errors").BeginArray();
    for (const std::string& f : o.failures) w.String(f);
    w.EndArray();
  }
  w.EndObject();
  return w.text();
}

std::string VerifySummary::reportObject(std::string_view elapsed) const {
  // The engine:: prefix is needed: inside this member the plain name would find
  // VerifySummary::reportObject.
  base::JsonWriter w = engine::reportObject("summary");
  w.Key("line").String(line(elapsed)).Key("elapsed").String(elapsed);
  for (const auto& [name, n] :
       {std::pair{"compared", compared}, std::pair{"equal", equal}, std::pair{"different", different},
        std::pair{"missing", missing}, std::pair{"unreadable", unreadable}, std::pair{"skipped", skipped},
        std::pair{"differences", differences}}) {
    w.Key(name).Int(n);
  }
  w.Key("status").Int(status());
  w.EndObject();
  return w.text();
}

// Unreadable metrics outrank differences, because they leave the result open: 3 different and 1
// unreadable give kStatusIncomplete. Skipped metrics have no influence, and a run over no metrics
// gives kStatusSame.
int VerifySummary::status() const {
  if (unreadable > 0) return kStatusIncomplete;
  if (different > 0 || missing > 0) return kStatusDifferent;
  return kStatusSame;
}

// The differences total and the skipped count are left out when there is nothing to say, while
// missing and unreadable are printed even at 0. The ending is chosen by status(), so the two
// cannot disagree.
std::string VerifySummary::line(std::string_view elapsed) const {
  std::string out =
      fmt::format("verified {} metrics in {}: {} equal, {} different", compared, elapsed, equal, different);
  if (different > 0) out += fmt::format(" ({} differences)", differences);
  out += fmt::format(", {} missing, {} unreadable", missing, unreadable);
  if (skipped > 0) out += fmt::format(", {} skipped (no numeric or text data)", skipped);
  switch (status()) {
    case kStatusSame:
      return out + "; no differences, the destination holds everything the source holds";
    case kStatusDifferent:
      return out + "; the destination differs from the source";
    default:
      return out + fmt::format("; incomplete, {} metrics could not be read", unreadable);
  }
}

namespace {

// UUIDs match regardless of letter case, names exactly. The NUL between them keeps the pairs
// ("ab", "c") and ("a", "bc") from giving the same key.
std::string listingKey(const drovelkit::FindTagsItem& m) {
  std::string key = m.UUID;
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key += '\0';
  key += m.MetricName;
  return key;
}

}  // namespace

// The keys are built once, before the workers start; afterwards they are only looked up.
DestListing::DestListing(const std::vector<drovelkit::FindTagsItem>& items) {
  keys_.reserve(items.size());
  for (const auto& m : items) keys_.insert(listingKey(m));
}

bool DestListing::has(const drovelkit::FindTagsItem& metric) const { return keys_.contains(listingKey(metric)); }

namespace {

// The end of a run that could not start or could not list what to compare.
int incomplete(std::string_view message) {
  base::WriteStderr(fmt::format("ERROR: {}\n", message));
  return kStatusIncomplete;
}

// The destination account's metrics: one search of the account, with no
// activity window, so that a metric written there is found whatever its
// activity says.
base::Result<DestListing> listDest(const Plan& p) {
  base::WriteStdout(fmt::format("finding metrics of dest account ID {}\n", p.destAccount));
  drovelkit::FindTagsOptions fo;
  fo.Limit = -1;
  auto found = p.dest->client()->FindTags(p.destAccount, "and(__name:*)", fo);
  if (!found) return base::Fail(base::Error::Wrap("failed to list the destination account: ", found.error()));
  base::WriteStdout(fmt::format("  found {} metrics\n", found->Items.size()));
  return DestListing(found->Items);
}

// The text reply, read like every other series: under the run's read loop.
base::Result<std::string> readTextWithRetries(const RunRecord& run, const clusterContext& cluster,
                                              const drovelkit::FindTagsItem& metric) {
  // Filled by the attempt that succeeds; retryRead itself hands back no more than success or an
  // error.
  std::string body;
  auto r = engine::retryRead(run, [&]() -> base::Result<> {
    auto got = engine::readTextMetric(cluster, metric);
    if (!got) return base::Fail(got.error());
    body = std::move(*got);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return body;
}

// The destination's owners of the metric that did not answer when the run
// connected: their rollup copies cannot be checked.
std::vector<std::string> ownersNotConnected(const clusterContext& dest, const drovelkit::FindTagsItem& metric) {
  std::vector<std::string> out;
  auto owners = dest.client()->LocateMetric(metric.UUID, metric.MetricName);
  if (!owners) return out;  // LocateMetric of the compared reads reports it
  for (const drovelkit::TopologyNode& owner : *owners) {
    bool answered = false;
    // An owner counts as connected when one of the cluster's states carries its ID.
    for (const auto& [node, st] : dest.states()) answered = answered || st.Identity == std::string_view(owner.ID);
    if (answered) continue;
    // The ID serves as the name unless the client's inactive nodes give a URL for it.
    std::string name = fmt::format("node ID {}", std::string_view(owner.ID));
    for (const drovelkit::NodePtr& node : dest.client()->ListInactiveNodes()) {
      if (node->Identifier() == std::string_view(owner.ID)) name = node->GetURL();
    }
    out.push_back(name);
  }
  return out;
}

// Only what lies inside the window is compared: a live source goes on
// receiving data after the last pass's end, and so may the destination once
// the writers are switched to it. The raw reads stop at the end already; the
// text and rollup reads are whole and are cut here. A rollup slot counts when
// it lies wholly before the end: a later sample may still change it.
void keepWindow(std::map<uint64_t, RollupSlot>& slots, uint64_t period, int64_t end) {
  // The slot's end is compared, not its start: with period 60 and end 1200, the slot at 1140 ends
  // at 1200 and stays, while the one at 1200 ends at 1260 and goes.
  std::erase_if(slots, [&](const auto& slot) { return slot.first + period > static_cast<uint64_t>(end); });
}
void keepWindow(std::vector<plix::MetricT>& records, int64_t end) {
  // Text timestamps are in milliseconds and `end` is in seconds: with end 1000, a record at
  // 1000000 stays and one at 1000001 goes.
  std::erase_if(records, [&](const plix::MetricT& m) { return m.Timestamp > static_cast<uint64_t>(end) * 1000; });
}

// One metric's comparison, flow by flow, gathering what it finds.
struct Comparison {
  // The plan and the metric are held by reference and must outlive the Comparison, which
  // compareMetric keeps as a local.
  const Plan& p;
  const drovelkit::FindTagsItem& metric;
  MetricOutcome o;

  // Records the failure without ending the comparison, so one metric can name several causes.
  void failed(std::string_view what, std::string_view side, const base::Error& e) {
    o.failures.push_back(fmt::format("cannot read {} at {}: {}", what, side, e.message()));
  }

  // Reads the destination even if the source failed, so that the outcome names each side that
  // could not be read; the comparison itself needs both.
  void raw() {
    const clusterContext& source = *p.source;
    const clusterContext& dest = *p.dest;
    auto a = engine::readRawNumericMetricAll(p.run, source, metric);
    if (!a) failed("raw data", "source", a.error());
    auto b = engine::readRawNumericMetricAll(p.run, dest, metric);
    if (!b) failed("raw data", "dest", b.error());
    if (a && b) {
      // A side without raw data counts as an empty list, so samples that the other side holds show
      // up as differences.
      o.add(diffRaw(a->value_or(std::vector<drovelkit::RawNumericValue>{}),
                    b->value_or(std::vector<drovelkit::RawNumericValue>{})),
            "raw");
    }
  }

  // For each period the source is read once and compared with the copy of each destination owner
  // in turn, so a slot that two owners lack counts as two differences. A failure costs one period
  // or one owner; the others are still read.
  void rollups() {
    const clusterContext& source = *p.source;
    const clusterContext& dest = *p.dest;
    const int32_t account = p.run.destAccount;
    // An owner that cannot be asked makes the metric unreadable even when the other copies agree.
    for (const std::string& node : ownersNotConnected(dest, metric)) {
      o.failures.push_back(
          fmt::format("cannot read rollups on {}: the node did not answer when the run started", node));
    }
    // Each destination owner was written its own copy: each is read from
    // that owner alone, so that no other node answers for one that lacks it.
    auto owners = dest.LocateMetric(metric.UUID, metric.MetricName);
    // Reported once here instead of once per period. The loop still reads the source afterwards,
    // so that its failures are recorded too.
    if (!owners) failed("rollups", "dest", owners.error());
    for (uint64_t period : p.numRollups) {
      const std::string what = fmt::format("rollup {}s", period);
      // Both readers give a buffer that rollupSlots can walk; the one for an NNT source also takes
      // the destination account.
      auto a2 = p.nntSource ? engine::readNNTMetric(p.run, source, period, metric, account)
                            : engine::readNNTBSMetric(p.run, source, period, metric);
      // Unset means the source could not be read, an empty map that it holds nothing. The empty
      // map is still compared, which finds slots that only an owner has.
      std::optional<std::map<uint64_t, RollupSlot>> sa;
      if (!a2) {
        failed(what, "source", a2.error());
      } else if (!a2->has_value()) {
        sa.emplace();
      } else if (auto s = rollupSlots((*a2)->view()); !s) {
        failed(what, "source", s.error());
      } else {
        sa = std::move(*s);
        keepWindow(*sa, period, p.run.endTimestamp);
      }
      if (!owners) continue;
      for (const drovelkit::NodePtr& node : *owners) {
        auto b2 = engine::readNNTBSMetric(p.run, dest, period, metric, node);
        // Stays empty when the owner holds no rollup, which turns each source slot inside the
        // window into a difference.
        std::map<uint64_t, RollupSlot> sb;
        if (!b2) {
          failed(what, node->GetURL(), b2.error());
          continue;
        }
        if (b2->has_value()) {
          auto s = rollupSlots((*b2)->view());
          if (!s) {
            failed(what, node->GetURL(), s.error());
            continue;
          }
          sb = std::move(*s);
          keepWindow(sb, period, p.run.endTimestamp);
        }
        // Checked after the owner's read, so that a failure there is recorded even if there are no
        // source slots to compare with.
        if (!sa) continue;
        DifferenceList found = diffRollupSlots(*sa, sb);
        // diffRollupSlots knows neither period nor owner, so both are put in front of its lines
        // here.
        for (std::string& d : found.lines) d = fmt::format("{} on {}: {}", what, node->GetURL(), d);
        o.add(std::move(found), "rollup", period);
      }
    }
  }

  void text() {
    const clusterContext& source = *p.source;
    const clusterContext& dest = *p.dest;
    const int32_t account = p.run.destAccount;
    std::optional<std::vector<plix::MetricT>> sides[2];
    const clusterContext* clusters[2] = {&source, &dest};
    const char* names[2] = {"source", "dest"};
    // Index 0 is the source and index 1 the destination in all three arrays.
    for (int i = 0; i < 2; ++i) {
      auto body = readTextWithRetries(p.run, *clusters[i], metric);
      if (!body) {
        failed("text data", names[i], body.error());
        continue;
      }
      auto parsed = engine::parseTextMetric(metric, account, *body);
      if (!parsed) {
        failed("text data", names[i], parsed.error());
        continue;
      }
      keepWindow(*parsed, p.run.endTimestamp);
      sides[i] = std::move(*parsed);
    }
    // A side whose read or parse failed is unset. Nothing is compared then, and the recorded
    // failure decides the verdict.
    if (sides[0] && sides[1]) {
      o.add(diffText(*sides[0], *sides[1]), "text");
    }
  }
};

// Compares one metric that the destination lists, through the flows its
// kinds call for.
MetricOutcome compareMetric(const Plan& p, const drovelkit::FindTagsItem& metric) {
  Comparison c{p, metric, {}};
  for (const Flow f : engine::flowsOf(metric)) {
    switch (f) {
      case Flow::raw:
        c.raw();
        break;
      case Flow::rollups:
        c.rollups();
        break;
      case Flow::text:
        c.text();
        break;
    }
  }
  // Judged after the last flow, because a late failure overrides differences found earlier.
  c.o.kind = judge(c.o);
  // c.o is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(c.o);
}

}  // namespace

// The steps build on each other: options, report file, connection, rollups, source metrics,
// destination listing, comparison. A step that fails before the comparison ends the run with
// kStatusIncomplete.
int QuarnelVerify(int argc, char** argv) {
  // The steady clock measures the elapsed time, as adjustments of the system clock do not move it;
  // the option parser gets wall-clock seconds.
  const auto started = std::chrono::steady_clock::now();
  std::string program = "quarnelverify";
  // Help and version show the last path component of argv[0], so /usr/bin/qv gives qv. Without
  // argv[0], or if it ends in a slash, the default name stays.
  if (argc > 0 && argv[0] != nullptr) {
    std::string_view a = argv[0];
    if (auto slash = a.rfind('/'); slash != std::string_view::npos) a.remove_prefix(slash + 1);
    if (!a.empty()) program = std::string(a);
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // std::min(argc, 1) skips the program name and keeps the range valid when argc is 0.
  auto parsed = parseVerifyArgs(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), now);
  if (!parsed) return incomplete(parsed.error().message());
  if (parsed->version) {
    base::WriteStdout(drovelkit::VersionText(program));
    return kStatusSame;
  }
  if (parsed->help) {
    base::WriteStdout(usageText(program) + "\n");
    return kStatusSame;
  }

  const Options& o = parsed->options;
  // Opened before any cluster is reached: a path that cannot be written
  // stops the run before it compares anything.
  auto opened = engine::ReportFile::open(o.Report);
  if (!opened) return incomplete(opened.error().message());
  engine::ReportFile report = std::move(*opened);
  auto connected = engine::planConnect(o);
  if (!connected) return incomplete(connected.error().message());
  Plan& p = *connected;
  base::WriteStdout(fmt::format("verifying dest {} account ID {} against source {} account ID {}\n", p.destName,
                                p.destAccount, p.sourceName, p.sourceAccount));

  engine::planRollups(p);
  // With no period the rollup flow would compare nothing and metrics could pass as equal, so the
  // run stops here.
  if (p.numRollups.empty()) return incomplete("failed to match rollup configs");
  base::WriteStdout(fmt::format("  rollups {}{}\n\n", engine::formatRollups(p.numRollups),
                                p.nntSource ? ", source NNT converted to NNTBS" : ""));

  if (auto listed = engine::planMetrics(p, o, false); !listed) return incomplete(listed.error().message());
  auto listing = listDest(p);
  if (!listing) return incomplete(listing.error().message());
  base::WriteStdout("\n");
  const std::vector<drovelkit::FindTagsItem>& metrics = p.metrics;
  // A report that cannot take a line makes the verification incomplete.
  std::optional<std::string> reportError;
  auto appendReport = [&](const std::string& object) {
    // The first error is kept and later report lines are dropped, while comparing and printing go
    // on; the error decides the exit status at the end.
    if (reportError) return;
    if (auto r = report.append(object); !r) reportError = r.error().message();
  };
  if (report.enabled()) {
    appendReport(engine::formatRunReport({"quarnelverify", p.sourceName, p.destName, p.sourceAccount, p.destAccount,
                                          p.processNum, p.processCount, p.startMetric, p.endMetric, false}));
  }

  // Runs on the workers. Flows are checked before the listing, so a metric without numeric or text
  // data is skipped, not called missing, when the destination does not list it.
  auto verifyOne = [&](const drovelkit::FindTagsItem& metric) {
    MetricOutcome o;
    if (engine::flowsOf(metric).empty()) {
      o.kind = Verdict::skipped;
    } else if (!listing->has(metric)) {
      o.kind = Verdict::missing;
    } else {
      o = compareMetric(p, metric);
    }
    return o;
  };

  // Metrics are compared several at a time (most of the time goes to
  // waiting for replies); the report keeps the metrics' order.
  const size_t first = static_cast<size_t>(p.startMetric);
  // The share runs from startMetric up to but not including endMetric, and workers count from 0
  // within it: with startMetric 100, item 3 is metrics[103].
  const size_t count = static_cast<size_t>(p.endMetric - p.startMetric);
  const size_t verifyWorkers = o.Concurrency ? static_cast<size_t>(*o.Concurrency) : kVerifyWorkers;
  // Declared after the objects its function refers to, so that it is destroyed before them, also
  // on an early return.
  OrderedWorkers<MetricOutcome> loop(
      count, verifyWorkers, [&](size_t i, size_t) { return verifyOne(metrics[first + i]); }, nullptr,
      p.run.limiter.get());
  // The status line on standard error, advanced in list order.
  ProgressReporter progress(ProgressReporter::chooseMode(o.Progress, STDERR_FILENO), STDERR_FILENO,
                            static_cast<int64_t>(count), nullptr, &p.run.counters->totalRetryCount);
  progress.setNoun("verified");
  // The callback captures its own copy of the limiter pointer.
  if (p.run.limiter) progress.setLimits([limiter = p.run.limiter] { return limiter->Summary(); });
  VerifySummary summary;
  for (size_t i = 0; i < count; ++i) {
    progress.metricStarted(p.displayName(metrics[first + i]));
    // Waits for item i even if later ones are finished already. The loop takes exactly one outcome
    // for each of the count items.
    const MetricOutcome outcome = *loop.next();
    summary.add(outcome);
    // The reporter uses the engine's own MetricOutcome, which is not the struct of this namespace.
    // Whatever was not skipped counts as migrated there, meaning done; the verdicts are left to
    // the summary.
    progress.MetricDone(outcome.kind == Verdict::skipped ? engine::MetricOutcome::skipped
                                                         : engine::MetricOutcome::migrated);
    if (std::string block = formatOutcome(p.displayName(metrics[first + i]), outcome); !block.empty()) {
      base::WriteStdout(block);
    }
    if (report.enabled()) {
      // The index is the metric's position in the whole list, not within this process's share.
      appendReport(formatMetricReport(static_cast<int64_t>(first + i), metrics[first + i], outcome));
    }
  }
  // Ended before the summary is printed, since standard error and standard output may share a
  // terminal.
  progress.finish();
  const std::string elapsed = elapsedSince(started);
  base::WriteStdout(fmt::format("\n{}\n", summary.line(elapsed)));
  std::fflush(stdout);
  if (report.enabled()) appendReport(summary.reportObject(elapsed));
  // A lost report line outranks the summary: even if no metric differs, the run ends with
  // kStatusIncomplete.
  if (reportError) return incomplete(*reportError);
  return summary.status();
}

}  // namespace verify
