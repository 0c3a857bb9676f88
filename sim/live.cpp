/*
 * Runs background threads that append generated samples to the metrics of one account. Each
 * LiveWriter sleeps until the next sample time is due, then a tick creates new metrics, collects
 * the due times and writes every target to all nodes that own it. Once the thread has started, it
 * alone touches the targets, the schedule and the random state; mu_ covers the stop flag and the
 * counters that other threads read. LiveSet owns the writers by id and hands back their final
 * counts when they are stopped.
 */
#include "sim/live.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "sim/cluster_view.h"
#include "sim/codec.h"
#include "sim/joined.h"
#include "sim/rollup.h"

namespace sim {

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first multiple of `step` after `t`.
int64_t NextMultiple(int64_t t, int64_t step) {
  // Division truncates towards zero, so a negative time needs one step down: for -7 and step 5, q
  // goes from -1 to -2 and the result is -5. A time already on a multiple moves to the next one,
  // 10 to 15.
  int64_t q = t / step;
  if (t % step != 0 && t < 0) --q;
  return (q + 1) * step;
}

// A writer that fell behind (a stopped process, a clock that jumped) skips
// ahead rather than writing a backlog of this many samples in one go.
constexpr size_t kMostPerTick = 10000;

// Returns the due times in ascending order and moves `next` past now_ms: next 100, step 50 and now
// 210 give 100, 150, 200 and leave 250. The step must be above zero, as NextMultiple divides by
// it.
std::vector<int64_t> DueTimes(int64_t& next, int64_t step, int64_t now_ms) {
  std::vector<int64_t> due;
  while (next <= now_ms && due.size() < kMostPerTick) {
    due.push_back(next);
    next += step;
  }
  if (next <= now_ms) next = NextMultiple(now_ms, step);
  return due;
}

}  // namespace

LiveWriter::LiveWriter(ClusterView& cluster, const LiveSettings& settings, int64_t id)
    : cluster_(cluster), settings_(settings), id_(id), rng_(settings.seed * 0x9E3779B97F4A7C15ull + 1) {
  for (const ClusterMetric& m : cluster_.AllMetrics()) {
    if (m.data->account_id != settings_.account) continue;
    // Taken before the check for samples below, so even a metric that is not written to can lend
    // its UUID and tags.
    if (check_uuid_.empty()) {
      check_uuid_ = m.key.uuid;
      check_tags_ = m.data->check_tags;
    }
    Target t{m.key, HasRaw(*m.data), HasTexts(*m.data)};
    if (!t.raw && !t.text) continue;
    t.level = 10 + static_cast<double>(Random() % 1000);
    targets_.push_back(std::move(t));
  }
  if (check_uuid_.empty()) {
    uint8_t b[16];
    for (int i = 0; i < 16; i += 8) {
      const uint64_t x = Random();
      // Shifting takes the low byte first on any machine, so a seed gives the same UUID
      // everywhere.
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    // Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F here and 0xBF in
    // byte 8.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    check_uuid_ = FormatUUID(b);
    check_tags_ = {"env:live"};
  }
  // The schedule runs in sample time, which trails the clock by `late`. Raw and text rounds fall
  // on multiples of their intervals; new metrics are timed from the start itself.
  const int64_t start = WallMs() - settings_.late.count();
  next_raw_ = NextMultiple(start, settings_.interval.count());
  next_text_ = NextMultiple(start, settings_.text_interval.count());
  next_new_ = start + settings_.new_every.count();
  // Started last, because Run reads the targets and the schedule filled in above.
  thread_ = std::thread([this] { Run(); });
}

LiveWriter::~LiveWriter() { Stop(); }

void LiveWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined with mu_ released, since a tick still running needs it to update the counters. After
  // the first join the thread is no longer joinable, so a second call passes through.
  if (thread_.joinable()) thread_.join();
}

LiveCounters LiveWriter::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

uint64_t LiveWriter::Random() {
  // splitmix64: the same seed gives the same values everywhere.
  uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void LiveWriter::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    int64_t due = std::min(next_raw_, next_text_);
    if (settings_.new_every.count() > 0) due = std::min(due, next_new_);
    // Turns sample time back into clock time: a sample due at 1000 with `late` 200 is written at
    // 1200.
    const int64_t wait_ms = due + settings_.late.count() - WallMs();
    if (wait_ms > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return stopping_; });
      continue;
    }
    // A tick runs whole: once Stop returns, nothing is half written.
    lock.unlock();
    // Write and Create lock mu_ themselves, and a std::mutex cannot be locked twice by one thread,
    // so the tick runs without it.
    Tick(WallMs() - settings_.late.count());
    lock.lock();
  }
}

void LiveWriter::Tick(int64_t now_ms) {
  if (settings_.new_every.count() > 0) {
    // Creation comes before the rounds, so a new metric also receives the samples due in the same
    // tick.
    for (size_t n = 0; next_new_ <= now_ms && n < kMostPerTick; ++n) {
      Create(next_new_);
      next_new_ += settings_.new_every.count();
    }
    if (next_new_ <= now_ms) next_new_ = now_ms + settings_.new_every.count();
  }
  const std::vector<int64_t> raw = DueTimes(next_raw_, settings_.interval.count(), now_ms);
  const std::vector<int64_t> text = DueTimes(next_text_, settings_.text_interval.count(), now_ms);
  if (raw.empty() && text.empty()) return;
  for (Target& t : targets_) Write(t, raw, text);
}

void LiveWriter::Create(int64_t t_ms) {
  // Read without the lock because only this thread changes the counter.
  const uint64_t n = static_cast<uint64_t>(counters_.created);
  Target t;
  t.key = MetricKey{check_uuid_, fmt::format("live.{}.{:05}", id_, n)};
  // Numeric, text, and both, in turn.
  t.raw = n % 3 != 1;
  t.text = n % 3 != 0;
  t.level = 10 + static_cast<double>(Random() % 1000);
  t.fresh = true;
  Write(t, {t_ms}, {t_ms});
  targets_.push_back(std::move(t));
  std::lock_guard lock(mu_);
  ++counters_.created;
}

void LiveWriter::Write(Target& target, const std::vector<int64_t>& raw_times, const std::vector<int64_t>& text_times) {
  std::vector<std::pair<int64_t, std::optional<double>>> numbers;
  std::vector<std::pair<int64_t, std::optional<std::string>>> texts;
  if (target.raw) {
    for (int64_t t : raw_times) {
      // One count serves numbers and texts, so in a metric holding both, the gaps depend on the
      // two together.
      ++target.written;
      if (target.written % 50 == 0) {
        numbers.emplace_back(t, std::nullopt);  // a sample without a value
        continue;
      }
      // A random walk: the remainder 0 to 2000 becomes a step from -1.0 to +1.0.
      target.level += static_cast<double>(Random() % 2001) / 1000.0 - 1.0;
      numbers.emplace_back(t, target.level);
    }
  }
  if (target.text) {
    for (int64_t t : text_times) {
      const uint64_t k = ++target.written;
      // Null is tested first: k = 3, 10, 17 have no value, k = 4, 9, 14 are empty strings, and k =
      // 24, which fits both, is null.
      if (k % 7 == 3) {
        texts.emplace_back(t, std::nullopt);
      } else if (k % 5 == 4) {
        texts.emplace_back(t, std::string());
      } else {
        texts.emplace_back(t, fmt::format("live {} ✓ {}", Random() % 10, k));
      }
    }
  }
  if (numbers.empty() && texts.empty()) return;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& [t, v] : numbers) lo = std::min(lo, t), hi = std::max(hi, t);
  for (const auto& [t, v] : texts) lo = std::min(lo, t), hi = std::max(hi, t);

  const ClusterSettings& cs = cluster_.settings();
  // Taken once, so blocks created on different owners carry the same creation time.
  const uint64_t creation_us = static_cast<uint64_t>(WallMs()) * 1000;
  for (int o : cluster_.Owners(target.key.uuid, target.key.name)) {
    cluster_.StoreOf(static_cast<size_t>(o)).Mutate(target.key, [&](MetricData& d) {
      if (target.fresh) {
        d.account_id = settings_.account;
        d.check_tags = check_tags_;
      }
      if (!numbers.empty()) {
        d.numeric = true;
        // Must come before ExtendRollups, which reads the new samples back from the metric. The
        // times ascend, so the first one marks where derivation has to begin.
        d.raw.Put(numbers);
        ExtendRollups(d, cs.numeric_rollups, cs.store == StoreKind::kNNT, numbers.front().first, creation_us);
      }
      if (!texts.empty()) d.text = true, d.texts.Put(texts);
      d.AddActivity(lo / 1000, hi / 1000);
    });
  }
  // Cleared only after the loop, so that every owner gets the account and tags.
  target.fresh = false;
  std::lock_guard lock(mu_);
  counters_.samples += numbers.size();
  counters_.texts += texts.size();
  // A metric created between rounds can carry a later time than the round written after it, so the
  // maximum is kept.
  counters_.last_ms = std::max(counters_.last_ms, hi);
}

int64_t LiveSet::Add(ClusterView& cluster, const LiveSettings& settings) {
  std::lock_guard lock(mu_);
  const int64_t id = next_id_++;
  writers_.emplace(id, std::make_unique<LiveWriter>(cluster, settings, id));
  return id;
}

std::optional<LiveCounters> LiveSet::Stop(int64_t id) {
  std::unique_ptr<LiveWriter> w;
  {
    std::lock_guard lock(mu_);
    auto it = writers_.find(id);
    if (it == writers_.end()) return std::nullopt;
    // Taken out of the map under the lock but stopped outside it, so waiting for a tick does not
    // block other calls, and two callers cannot both get the same writer.
    w = std::move(it->second);
    writers_.erase(it);
  }
  w->Stop();
  return w->Counters();
}

std::map<int64_t, LiveCounters> LiveSet::StopAll() {
  std::map<int64_t, std::unique_ptr<LiveWriter>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(writers_);
  }
  std::map<int64_t, LiveCounters> out;
  for (auto& [id, w] : all) {
    w->Stop();
    out.emplace(id, w->Counters());
  }
  return out;
}

std::string LiveSet::CountersJSON(int64_t id, const LiveCounters& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").Int(id);
  w.Key("samples").Uint(c.samples);
  w.Key("texts").Uint(c.texts);
  w.Key("created").Uint(c.created);
  w.Key("last_ms").Int(c.last_ms);
  w.EndObject();
  return w.text();
}

std::string LiveSet::ListJSON() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  // Holding mu_ keeps each writer alive while it is read, because removal from the map needs the
  // same lock.
  for (const auto& [id, w] : writers_) {
    if (out.size() > 1) out += ',';
    out += CountersJSON(id, w->Counters());
  }
  return out + "]";
}

}  // namespace sim
