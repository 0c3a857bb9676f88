// Rollup reads and writes: NNTBS blocks in rollup merge buffers, and NNT
// files for a cluster that stores NNT data.
#include <charconv>

#include <httplib.h>

#include "sim/cluster.h"
#include "sim/codec.h"
#include "sim/handlers.h"
#include "sim/joined.h"
#include "sim/rollup.h"
#include "sim/venn.h"

namespace sim {

namespace {

// Zero is refused along with malformed text, as a period has to be a positive step.
std::optional<uint64_t> ParsePeriod(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

// "<uuid>/<base64 name>": the metric key, or nothing.
std::optional<MetricKey> RollupKey(std::string_view raw_rest) {
  // The name is all that follows the first slash, with percent escapes undone before Base64 is
  // decoded.
  size_t slash = raw_rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto uuid = CanonicalUUID(raw_rest.substr(0, slash));
  auto encoded = PercentDecode(raw_rest.substr(slash + 1));
  auto name = encoded ? Base64Decode(*encoded) : std::nullopt;
  if (!uuid || !name) return std::nullopt;
  return MetricKey{*uuid, *name};
}

Reply NoNNTBS() {
  // "No data" is a 404 with an empty body.
  Reply r;
  r.status = 404;
  r.content_type = "text/plain";
  return r;
}

}  // namespace

// An unreadable period or key, an unknown metric and a period without data all give a 404; a 500
// is left for slots that cannot be made into a file.
Reply HandleNNTRead(Node& node, std::string_view period_text, std::string_view raw_rest) {
  auto period = ParsePeriod(period_text);
  auto key = RollupKey(raw_rest);
  if (!period || !key) return ErrorReply(404, "metric not found");
  // Null skips the proxied flag, as the 404 here reads the same either way.
  NodeStore::Snapshot data = ReadMetric(node, *key, nullptr);
  if (!data) return ErrorReply(404, "metric not found");
  const SlotSeries slots = JoinedSlots(*data, *period);
  if (slots.empty()) return ErrorReply(404, "no such rollup");
  auto file = NNTFile(slots, *period);
  if (!file) return ErrorReply(500, file.error().message());
  Reply r;
  r.content_type = std::string(kNNTType);
  r.body = std::move(*file);
  return r;
}

Reply HandleNNTBSRead(Node& node, std::string_view period_text, std::string_view raw_rest) {
  auto period = ParsePeriod(period_text);
  auto key = RollupKey(raw_rest);
  if (!period || !key) return NoNNTBS();
  NodeStore::Snapshot data = ReadMetric(node, *key, nullptr);
  if (!data) return NoNNTBS();
  const std::map<uint64_t, Block> blocks = JoinedBlocks(*data, *period);
  // A metric that exists but has no blocks of this period answers like one that does not exist.
  if (blocks.empty()) return NoNNTBS();
  Reply r;
  r.content_type = std::string(kNNTBSType);
  r.body = EncodeRollupMerge(*key, data->account_id, *period, blocks);
  return r;
}

// Each op is judged on its own and counted once, as an error, misdirected or updated. Valid ops
// are stored even when others in the buffer fail, but only on this node: they are not forwarded to
// other owners.
Reply HandleNNTBSWrite(Node& node, const httplib::Request& req) {
  auto merge = DecodeRollupMerge(req.body);
  if (!merge) return ErrorReply(400, merge.error().message());
  Cluster& cluster = node.cluster();
  const ClusterSettings& settings = cluster.settings();
  uint64_t errors = 0, misdirected = 0, updated = 0;
  for (const RollupOp& op : merge->ops) {
    if (!op.valid) {
      ++errors;
      continue;
    }
    if (!cluster.placement().Owns(node.index(), op.key.uuid, op.key.name)) {
      ++misdirected;
      continue;
    }
    // Checked over the whole op before anything is stored: one series of a period the cluster does
    // not keep, or one block off its boundary, refuses all series of the op, so none is half
    // written.
    bool ok = true;
    for (const RollupSeriesIn& s : op.series) {
      if (std::find(settings.numeric_rollups.begin(), settings.numeric_rollups.end(), s.period) ==
          settings.numeric_rollups.end()) {
        ok = false;
      }
      for (const auto& [floor, block] : s.blocks) {
        if (floor % (s.period * kEntriesInABlock) != 0) ok = false;
      }
    }
    if (!ok) {
      ++errors;
      continue;
    }
    node.store().Mutate(op.key, [&](MetricData& d) {
      d.numeric = true;
      d.account_id = op.account_id;
      for (const RollupSeriesIn& s : op.series) {
        // The first write of a period creates its series.
        RollupSeries& stored = d.rollups[s.period];
        for (const auto& [floor, block] : s.blocks) {
          // A cluster that stores NNT data keeps single slots, so the block is taken apart: with a
          // period of 60, entry 3 lands 180 seconds after floor.
          if (settings.store == StoreKind::kNNT) {
            for (int i = 0; i < kEntriesInABlock; ++i) {
              // Absent entries are skipped, so they leave slots stored earlier as they are.
              if (block.data[i].IsAbsent()) continue;
              if (auto slot = SlotFromDatum(block.data[i]))
                stored.slots.Put(floor + static_cast<uint64_t>(i) * s.period, *slot);
            }
          } else {
            // A block new to the series is stored as it came. If one is already there, try_emplace
            // leaves it untouched and the new block is merged into it.
            auto [it, fresh] = stored.blocks.try_emplace(floor, block);
            if (!fresh) MergeBlock(it->second, block);
          }
        }
      }
    });
    ++updated;
  }
  return PutReply(errors, misdirected, merge->ops.size(), updated);
}

}  // namespace sim
