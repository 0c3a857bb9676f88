#include "verify/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/output.h"
#include "base/task_group.h"
#include "wire/plix.h"
#include "migrate/cluster_context.h"
#include "migrate/common.h"
#include "migrate/nntbs.h"
#include "wire/nntbs_fbs.h"
#include "migrate/opts.h"
#include "migrate/plan.h"
#include "migrate/raw.h"
#include "migrate/share.h"
#include "migrate/text.h"

namespace verify {

using namespace migrate;

namespace plix = drovelkit::plix;

// Metrics compared at the same time unless --concurrency says otherwise.
constexpr size_t kVerifyWorkers = 8;

std::string formatRollupSlot(const rollupSlot& s) {
  return fmt::format("{{count {} value {} type {} stddev {} derivative {} derivative_stddev {} counter {} "
                     "counter_stddev {}{}}}",
                     s.count, s.value, s.valueType, s.stddev, s.derivative, s.derivativeStddev, s.counter,
                     s.counterStddev, s.zero ? " zero" : "");
}

base::Result<std::map<uint64_t, rollupSlot>> rollupSlots(std::string_view buffer) {
  if (auto v = verifyNNTMerge(buffer); !v) return base::Fail(v.error());
  std::map<uint64_t, rollupSlot> out;
  const nntbs::NNTMerge* root = nntbs::GetNNTMerge(buffer.data());
  if (root->ops() == nullptr) return out;
  for (const nntbs::NNTMergeOp* op : *root->ops()) {
    if (op->nnt() == nullptr) continue;
    for (const nntbs::NNT* nnt : *op->nnt()) {
      if (nnt->blocks() == nullptr) continue;
      const uint64_t period = nnt->period();
      for (const nntbs::NNTBlock* block : *nnt->blocks()) {
        if (block->data() == nullptr) continue;
        uint64_t t = block->block_floor();
        for (const nntbs::NNTDatum* d : *block->data()) {
          const uint64_t at = t;
          t += period;
          if (d->value_type() == nntbs::NumericValue_AbsentValue) continue;
          rollupSlot s;
          s.zero = d->zero();
          s.count = d->count();
          s.stddev = d->stddev();
          s.valueType = static_cast<uint8_t>(d->value_type());
          switch (d->value_type()) {
            case nntbs::NumericValue_IntValue:
              s.value = d->value_as_IntValue()->v();
              break;
            case nntbs::NumericValue_UintValue:
              s.value = d->value_as_UintValue()->v();
              break;
            case nntbs::NumericValue_LongValue:
              s.value = static_cast<double>(d->value_as_LongValue()->v());
              break;
            case nntbs::NumericValue_UlongValue:
              s.value = static_cast<double>(d->value_as_UlongValue()->v());
              break;
            case nntbs::NumericValue_DoubleValue:
              s.value = d->value_as_DoubleValue()->v();
              break;
            default:
              break;
          }
          s.derivative = d->derivative();
          s.derivativeStddev = d->derivative_stddev();
          s.counter = d->counter();
          s.counterStddev = d->counter_stddev();
          out[at] = s;
        }
      }
    }
  }
  return out;
}

std::vector<std::string> diffRollupSlots(const std::map<uint64_t, rollupSlot>& source,
                                         const std::map<uint64_t, rollupSlot>& dest, size_t limit) {
  std::vector<std::string> diffs;
  size_t total = 0;
  auto add = [&](std::string text) {
    if (++total <= limit) diffs.push_back(std::move(text));
  };
  for (const auto& [t, s] : source) {
    auto it = dest.find(t);
    if (it == dest.end()) {
      add(fmt::format("slot {} missing at dest (source {})", t, formatRollupSlot(s)));
    } else if (!(it->second == s)) {
      add(fmt::format("slot {} differs: source {}, dest {}", t, formatRollupSlot(s), formatRollupSlot(it->second)));
    }
  }
  for (const auto& [t, d] : dest) {
    if (!source.contains(t)) add(fmt::format("slot {} only at dest ({})", t, formatRollupSlot(d)));
  }
  if (total > limit) diffs.push_back(fmt::format("{} more differences", total - limit));
  return diffs;
}

namespace {

std::string formatRawValue(const drovelkit::RawNumericValue& v) {
  return v.Value ? fmt::format("{}", *v.Value) : "absent";
}

std::vector<std::string> diffRaw(const std::vector<drovelkit::RawNumericValue>& src,
                                 const std::vector<drovelkit::RawNumericValue>& dst, size_t limit = 5) {
  std::vector<std::string> diffs;
  size_t total = 0;
  auto add = [&](std::string text) {
    if (++total <= limit) diffs.push_back(std::move(text));
  };
  size_t i = 0, j = 0;
  auto ms = [](const drovelkit::RawNumericValue& v) { return v.Time.time_since_epoch().count(); };
  while (i < src.size() || j < dst.size()) {
    if (j == dst.size() || (i < src.size() && ms(src[i]) < ms(dst[j]))) {
      add(fmt::format("raw sample at {} ms missing at dest (source {})", ms(src[i]), formatRawValue(src[i])));
      ++i;
    } else if (i == src.size() || ms(dst[j]) < ms(src[i])) {
      add(fmt::format("raw sample at {} ms only at dest ({})", ms(dst[j]), formatRawValue(dst[j])));
      ++j;
    } else {
      if (src[i].Value != dst[j].Value) {
        add(fmt::format("raw sample at {} ms differs: source {}, dest {}", ms(src[i]), formatRawValue(src[i]),
                        formatRawValue(dst[j])));
      }
      ++i;
      ++j;
    }
  }
  if (total > limit) diffs.push_back(fmt::format("{} more raw differences", total - limit));
  return diffs;
}

std::string formatTextValue(const plix::MetricT& m) {
  if (!m.Value || !m.Value->Value) return "none";
  if (m.Value->Value->Type == plix::MetricValueUnionAbsentStringValue) return "absent";
  if (const auto* s = std::get_if<plix::StringValueT>(&m.Value->Value->Value)) return fmt::format("\"{}\"", s->Value);
  return "?";
}

std::vector<std::string> diffText(const std::vector<plix::MetricT>& src, const std::vector<plix::MetricT>& dst,
                                  size_t limit = 5) {
  std::vector<std::string> diffs;
  size_t total = 0;
  auto add = [&](std::string text) {
    if (++total <= limit) diffs.push_back(std::move(text));
  };
  std::map<uint64_t, std::string> a, b;
  for (const auto& m : src) a[m.Timestamp] = formatTextValue(m);
  for (const auto& m : dst) b[m.Timestamp] = formatTextValue(m);
  for (const auto& [t, v] : a) {
    auto it = b.find(t);
    if (it == b.end()) {
      add(fmt::format("text sample at {} ms missing at dest (source {})", t, v));
    } else if (it->second != v) {
      add(fmt::format("text sample at {} ms differs: source {}, dest {}", t, v, it->second));
    }
  }
  for (const auto& [t, v] : b) {
    if (!a.contains(t)) add(fmt::format("text sample at {} ms only at dest ({})", t, v));
  }
  if (total > limit) diffs.push_back(fmt::format("{} more text differences", total - limit));
  return diffs;
}

}  // namespace

int QuarnelVerify(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  setProgramArgs(argc, argv);
  parseOpts();

  auto connected = planConnect();
  if (!connected) fatalf("{}", connected.error().message());
  plan& p = *connected;
  base::WriteStdout(fmt::format("verifying dest {} account ID {} against source {} account ID {}\n",
                                p.destName, p.destAccount, p.sourceName, p.sourceAccount));

  planRollups(p);
  const std::vector<uint64_t>& numRollups = p.numRollups;
  if (numRollups.empty()) fatalf("failed to match rollup configs");
  const bool nntSource = p.nntSource;
  base::WriteStdout(fmt::format("  rollups {}{}\n\n", formatRollups(numRollups),
                                nntSource ? ", source NNT converted to NNTBS" : ""));

  if (auto listed = planMetrics(p, false); !listed) fatalf("{}", listed.error().message());
  const std::vector<drovelkit::FindTagsItem>& metrics = p.metrics;
  const clusterContext& source = *p.source;
  const clusterContext& dest = *p.dest;
  const int64_t endTs = p.run.endTimestamp;
  const int32_t account = p.run.destAccount;

  // Metrics are compared several at a time (most of the time goes to
  // waiting for replies); the report keeps the metrics' order.
  struct Outcome {
    bool checked = false;
    int64_t differences = 0;
    std::string report;
  };
  auto verifyOne = [&](const drovelkit::FindTagsItem& metric) {
    Outcome outcome;
    const std::string display = p.displayName(metric);
    std::vector<std::string> diffs;
    auto fail = [&](std::string_view what, const base::Error& e) {
      fatalf("cannot verify {} of metric {}\n{}", what, display, e.message());
    };
    const bool numeric = hasNumericData(metric);
    const bool text = hasTextData(metric);
    if (!numeric && !text) return outcome;
    if (numeric) {
      auto a = readRawNumericMetricAll(source, metric, endTs);
      if (!a) fail("raw data", a.error());
      auto b = readRawNumericMetricAll(dest, metric, endTs);
      if (!b) fail("raw data", b.error());
      for (auto& d : diffRaw(a->value_or(std::vector<drovelkit::RawNumericValue>{}),
                             b->value_or(std::vector<drovelkit::RawNumericValue>{}))) {
        diffs.push_back(std::move(d));
      }
      for (uint64_t period : numRollups) {
        auto a2 = nntSource ? readNNTMetric(source, period, metric, account) : readNNTBSMetric(source, period, metric);
        if (!a2) fail("rollups", a2.error());
        std::map<uint64_t, rollupSlot> sa;
        if (a2->has_value()) {
          auto s = rollupSlots((*a2)->view());
          if (!s) fail("rollups", s.error());
          sa = std::move(*s);
        }
        // Each destination owner was written its own copy: each is read from
        // that owner alone, so that no other node answers for one that lacks it.
        auto owners = dest.LocateMetric(metric.UUID, metric.MetricName);
        if (!owners) fail("rollups", owners.error());
        for (const drovelkit::NodePtr& node : *owners) {
          auto b2 = readNNTBSMetric(dest, period, metric, node);
          if (!b2) fail("rollups", b2.error());
          std::map<uint64_t, rollupSlot> sb;
          if (b2->has_value()) {
            auto s = rollupSlots((*b2)->view());
            if (!s) fail("rollups", s.error());
            sb = std::move(*s);
          }
          for (auto& d : diffRollupSlots(sa, sb)) {
            diffs.push_back(fmt::format("rollup {}s on {}: {}", period, node->GetURL(), d));
          }
        }
      }
    }
    if (text) {
      auto a = readTextMetric(source, metric);
      if (!a) fail("text data", a.error());
      auto b = readTextMetric(dest, metric);
      if (!b) fail("text data", b.error());
      auto pa = parseTextMetric(metric, account, *a);
      if (!pa) fail("text data", pa.error());
      auto pb = parseTextMetric(metric, account, *b);
      if (!pb) fail("text data", pb.error());
      for (auto& d : diffText(*pa, *pb)) diffs.push_back(std::move(d));
    }
    outcome.checked = true;
    if (!diffs.empty()) {
      outcome.differences = static_cast<int64_t>(diffs.size());
      outcome.report = fmt::format("DIFF {}\n", display);
      for (const auto& d : diffs) outcome.report += "  " + d + "\n";
    }
    return outcome;
  };

  const size_t first = static_cast<size_t>(p.startMetric);
  const size_t count = static_cast<size_t>(p.endMetric - p.startMetric);
  std::vector<std::optional<Outcome>> outcomes(count);
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  base::TaskGroup workers;
  const size_t verifyWorkers = opts.Concurrency ? static_cast<size_t>(*opts.Concurrency) : kVerifyWorkers;
  for (size_t w = 0; w < std::min(verifyWorkers, count); ++w) {
    workers.Go([&] {
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        Outcome o = verifyOne(metrics[first + i]);
        std::lock_guard lock(mu);
        outcomes[i] = std::move(o);
        ready.notify_all();
      }
    });
  }
  int64_t checked = 0, differing = 0, differences = 0;
  for (size_t i = 0; i < count; ++i) {
    Outcome o;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return outcomes[i].has_value(); });
      o = std::move(*outcomes[i]);
      outcomes[i].reset();
    }
    if (o.checked) ++checked;
    if (o.differences > 0) {
      ++differing;
      differences += o.differences;
      base::WriteStdout(o.report);
    }
  }
  workers.Wait();
  if (differing == 0) {
    base::WriteStdout(fmt::format("\nverified {} metrics in {}: no differences, the destination holds everything "
                                  "the source holds\n",
                                  checked, elapsedSince(started)));
  } else {
    base::WriteStdout(fmt::format("\nverified {} metrics in {}: {} metrics differ ({} differences)\n", checked,
                                  elapsedSince(started), differing, differences));
  }
  return differing == 0 ? 0 : 1;
}

}  // namespace verify
