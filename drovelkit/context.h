// Cancellation contexts: a caller's deadline and cancel signal, passed down to
// every request so that a transfer in progress can be aborted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace drovelkit {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that has no deadline and is never cancelled.
  static ContextPtr Background();
  // A child of `parent` (none = Background) that ends when `Cancel` is called
  // or when the parent ends.
  static ContextPtr WithCancel(ContextPtr parent);
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  static ContextPtr WithDeadline(ContextPtr parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(ContextPtr parent, std::chrono::nanoseconds timeout);

  // Ends this context and its children with "context canceled".
  void Cancel();

  // The reason the context ended ("context canceled" or "context deadline
  // exceeded"), or none while it is still live.
  std::optional<base::Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

 private:
  Context() = default;

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
};

// The texts of the two ways a context ends.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace drovelkit
