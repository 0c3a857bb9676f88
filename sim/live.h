// A live source: writers that keep appending samples to an account of a
// cluster while a migration reads it, as the account's own writers would,
// until they are stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/settings.h"
#include "sim/store.h"

namespace sim {

class ClusterView;

// What a writer has written so far.
struct LiveCounters {
  uint64_t samples = 0;  // raw numeric samples
  uint64_t texts = 0;    // text samples
  uint64_t created = 0;  // new metrics
  // The latest sample time written, in milliseconds; 0 before the first.
  int64_t last_ms = 0;
};

class LiveWriter {
 public:
  // Takes the account's metrics that hold raw numeric or text samples and
  // starts writing to them on a thread of its own. New metrics are named
  // "live.<id>.<n>".
  LiveWriter(ClusterView& cluster, const LiveSettings& settings, int64_t id);
  ~LiveWriter();
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;

  // Stops the writer; nothing is written once this returns. Idempotent.
  void Stop();
  LiveCounters Counters() const;
  const LiveSettings& settings() const { return settings_; }

 private:
  struct Target {
    MetricKey key;
    bool raw = false;
    bool text = false;
    double level = 0;  // the last value written
    uint64_t written = 0;
    bool fresh = false;  // created by this writer, not yet stored
  };

  void Run();
  // Writes every sample due up to `now_ms` (sample time) and the metrics due
  // by then.
  void Tick(int64_t now_ms);
  void Create(int64_t t_ms);
  uint64_t Random();
  void Write(Target& target, const std::vector<int64_t>& raw_times, const std::vector<int64_t>& text_times);

  ClusterView& cluster_;
  const LiveSettings settings_;
  const int64_t id_;
  std::vector<Target> targets_;
  // Check UUID and tags a new metric takes.
  std::string check_uuid_;
  std::vector<std::string> check_tags_;
  uint64_t rng_;
  int64_t next_raw_ = 0, next_text_ = 0, next_new_ = 0;  // sample times, ms

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  LiveCounters counters_;
  std::thread thread_;
};

// The live writers of one cluster, by id.
class LiveSet {
 public:
  int64_t Add(ClusterView& cluster, const LiveSettings& settings);
  // Stops and removes one writer, returning what it wrote; nothing when
  // there is no writer with that id.
  std::optional<LiveCounters> Stop(int64_t id);
  // Stops and removes every writer.
  std::map<int64_t, LiveCounters> StopAll();
  // The running writers as JSON: [{"id":..,"account":..,"samples":..,...}].
  std::string ListJSON() const;
  // One writer's counters as a JSON object.
  static std::string CountersJSON(int64_t id, const LiveCounters& c);

 private:
  mutable std::mutex mu_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::unique_ptr<LiveWriter>> writers_;
};

}  // namespace sim
