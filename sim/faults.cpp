/*
 * Decides which installed faults apply to a request, a node or a moment. Add fixes a rule's window
 * on the clock; Plan then folds the request rules into one FaultPlan and uses up their counts,
 * while Down and Capacity answer for the window kinds from the time the caller passes in.
 * NextDownChange tells when Down's answer may next change. One mutex guards the rules, counts and
 * generators, so calls may come from different threads.
 */
#include "sim/faults.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_writer.h"

namespace sim {

int64_t FaultSet::Add(const FaultRule& rule) {
  std::lock_guard lock(mu_);
  Entry e{next_id_++, rule, Clock::now() + rule.start, std::nullopt, 0, std::mt19937_64(rule.seed)};
  // Like start, end is an offset from the moment of adding, not from start: start=100ms end=10s
  // closes 10s after Add.
  if (rule.end) e.end = Clock::now() + *rule.end;
  entries_.push_back(std::move(e));
  return entries_.back().id;
}

void FaultSet::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

bool FaultSet::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool FaultSet::NodeMatches(const FaultRule& r, int index, std::string_view id) {
  if (r.node.empty() || r.node == "*") return true;
  if (r.node == id) return true;
  int n = -1;
  auto [p, ec] = std::from_chars(r.node.data(), r.node.data() + r.node.size(), n);
  // The whole text must be a number: "1" matches index 1, while "1x" stops early and does not
  // match.
  return ec == std::errc() && p == r.node.data() + r.node.size() && n == index;
}

FaultPlan FaultSet::Plan(int index, std::string_view id, std::string_view method, std::string_view path) {
  FaultPlan plan;
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (auto& e : entries_) {
    const FaultRule& r = e.rule;
    if (r.kind == FaultKind::kDown || r.kind == FaultKind::kCapacity) continue;
    if (now < e.start || (e.end && now >= *e.end)) continue;
    if (r.count > 0 && e.fired >= r.count) continue;
    if (!NodeMatches(r, index, id)) continue;
    if (!r.method.empty() && r.method != method) continue;
    if (!path.starts_with(r.path)) continue;
    // Once a reply is decided, later rules that would replace it stay unused.
    bool replaces = r.kind == FaultKind::kStatus || r.kind == FaultKind::kRandom || r.kind == FaultKind::kHang;
    // Skipping comes before the draw and the count, so with two matching status rules of count 2,
    // requests 1 and 2 use the first and 3 and 4 the second.
    if (replaces && (plan.reply || plan.hang)) continue;
    switch (r.kind) {
      case FaultKind::kDown:
      case FaultKind::kCapacity:
        break;
      case FaultKind::kStatus:
        plan.reply.emplace(r.status, r.body);
        break;
      case FaultKind::kRandom: {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // This continue leaves the loop pass, so a draw that does not fire uses up no count.
        if (u(e.rng) >= r.rate) continue;
        plan.reply.emplace(r.status, r.body);
        break;
      }
      case FaultKind::kHang:
        plan.hang = true;
        break;
      case FaultKind::kLatency:
        plan.latency += r.latency;
        break;
      case FaultKind::kContentType:
        plan.content_type = r.content_type;
        break;
      case FaultKind::kTruncate:
        plan.keep = r.keep;
        break;
      case FaultKind::kUndercount:
        plan.undercount += r.by;
        break;
      case FaultKind::kCorrupt:
        plan.corrupt.emplace_back(r.offset, r.bytes);
        break;
    }
    ++e.fired;
    plan.fired.push_back(FaultKindName(r.kind));
  }
  return plan;
}

bool FaultSet::Down(int index, std::string_view id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.rule.kind != FaultKind::kDown || !NodeMatches(e.rule, index, id)) continue;
    if (now >= e.start && (!e.end || now < *e.end)) return true;
  }
  return false;
}

int FaultSet::Capacity(int index, std::string_view id, int own, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  int capacity = own;
  for (const auto& e : entries_) {
    const FaultRule& r = e.rule;
    if (r.kind != FaultKind::kCapacity || !NodeMatches(r, index, id)) continue;
    if (now < e.start || (e.end && now >= *e.end)) continue;
    int c = r.capacity;
    // Scaling works on the node's own limit, so several rules do not multiply. 10 at 0.25 gives
    // 2.5, rounded up to 3; taking off 1e-9 keeps 7.000000000000001 at 7. The floor of 1 matters
    // because 0 would mean no limit.
    if (c == 0 && own > 0) c = std::max(1, static_cast<int>(std::ceil(own * r.scale - 1e-9)));
    // The lowest limit wins. c is still 0 when a scale meets an unlimited node, and the rule then
    // changes nothing.
    if (c > 0 && (capacity == 0 || c < capacity)) capacity = c;
  }
  return capacity;
}

std::optional<FaultSet::Clock::time_point> FaultSet::NextDownChange(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    // Strictly later than now, as Down already counts a change at now itself: a window from 100ms
    // to 10s yields 10s when asked at 100ms.
    if (t > now && (!next || t < *next)) next = t;
  };
  for (const auto& e : entries_) {
    if (e.rule.kind != FaultKind::kDown) continue;
    consider(e.start);
    if (e.end) consider(*e.end);
  }
  return next;
}

std::string FaultSet::ListJSON() const {
  std::lock_guard lock(mu_);
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& e : entries_) {
    const FaultRule& r = e.rule;
    w.BeginObject();
    w.Key("id").Int(e.id);
    w.Key("kind").String(FaultKindName(r.kind));
    w.Key("node").String(r.node);
    w.Key("method").String(r.method);
    w.Key("path").String(r.path);
    w.Key("count").Int(r.count);
    w.Key("fired").Int(e.fired);
    if (r.kind == FaultKind::kCapacity) {
      w.Key("capacity").Int(r.capacity);
      w.Key("scale").Double(r.scale);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.text();
}

}  // namespace sim
