// Faults injected into one cluster's nodes: rules that match requests by
// node, method and path prefix, each answering the first `count` of them (or
// all) in its own way, down windows during which a node's port refuses
// connections, and capacity windows during which a node serves fewer
// requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sim/settings.h"

namespace sim {

// What the rules say about one request, before and after the real reply is
// made.
struct FaultPlan {
  std::chrono::milliseconds latency{0};
  bool hang = false;
  // Answer with this status and body instead of the real reply.
  std::optional<std::pair<int, std::string>> reply;
  std::optional<std::string> content_type;
  std::optional<int64_t> keep;
  int64_t undercount = 0;
  // (offset, bytes) of corrupt rules, in order: cut at offset when bytes is
  // empty, else written over the body from offset.
  std::vector<std::pair<int64_t, std::string>> corrupt;
  // Names of the kinds that fired, for the counters.
  std::vector<std::string_view> fired;
};

class FaultSet {
 public:
  using Clock = std::chrono::steady_clock;

  // Installs a rule; its window counts from now. Returns the rule's id.
  int64_t Add(const FaultRule& rule);
  // Removes every rule (of every kind).
  void Clear();
  // Removes one rule; false when there is none with that id.
  bool Remove(int64_t id);

  // The plan for one request to node `index` (ID `id`). Rules are looked at
  // in the order they were added; a counted rule uses up one of its requests
  // only when it fires.
  FaultPlan Plan(int index, std::string_view id, std::string_view method, std::string_view path);

  // Whether node `index` must be down at `now`.
  bool Down(int index, std::string_view id, Clock::time_point now) const;
  // The next time after `now` at which some down window opens or closes.
  std::optional<Clock::time_point> NextDownChange(Clock::time_point now) const;

  // The capacity of node `index` at `now`, given the cluster's own
  // (0: no limit).
  int Capacity(int index, std::string_view id, int own, Clock::time_point now) const;

  // The installed rules as JSON: [{"id":..,"kind":..,...}].
  std::string ListJSON() const;

 private:
  struct Entry {
    int64_t id;
    FaultRule rule;
    Clock::time_point start;
    std::optional<Clock::time_point> end;
    int64_t fired = 0;
    std::mt19937_64 rng;
  };

  static bool NodeMatches(const FaultRule& r, int index, std::string_view id);

  mutable std::mutex mu_;
  int64_t next_id_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace sim
