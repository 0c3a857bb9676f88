/*
 * Implements cancellation as a chain of parent pointers. A child keeps its parent alive, but a
 * parent does not know its children: Cancel only sets a flag, and Err finds it by walking up from
 * the context asked. Nothing is signalled, so running work has to ask.
 */
#include "drovelkit/context.h"

namespace drovelkit {

ContextPtr Context::Background() {
  static const ContextPtr background(new Context());
  return background;
}

ContextPtr Context::WithCancel(ContextPtr parent) {
  ContextPtr c(new Context());
  c->parent_ = parent ? std::move(parent) : Background();
  return c;
}

ContextPtr Context::WithDeadline(ContextPtr parent, Clock::time_point deadline) {
  ContextPtr c = WithCancel(std::move(parent));
  c->deadline_ = deadline;
  return c;
}

ContextPtr Context::WithTimeout(ContextPtr parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(std::move(parent), Clock::now() + timeout);
}

void Context::Cancel() { cancelled_.store(true, std::memory_order_release); }

std::optional<base::Error> Context::Err() const {
  // The clock is read at most once per call, and only if a deadline is met, so the whole chain is
  // judged at one moment.
  std::optional<Clock::time_point> now;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Within one context a cancel takes precedence over a passed deadline.
    if (c->cancelled_.load(std::memory_order_acquire)) {
      return base::Error(kContextCanceled).set_kind("canceled");
    }
    if (c->deadline_) {
      if (!now) now = Clock::now();
      if (*now >= *c->deadline_) {
        return base::Error(kContextDeadlineExceeded).set_kind("deadline");
      }
    }
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->deadline_ && (!best || *c->deadline_ < *best)) best = c->deadline_;
  }
  return best;
}

}  // namespace drovelkit
