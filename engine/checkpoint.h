// Where a run got to, kept in a small file so that a run started again with
// the same file continues after the last metric it completed. The file names
// the run it belongs to, so it is never applied to another one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/checkpoint_file.h"

namespace engine {

struct Plan;
class CheckpointWriter;

// SIGINT and SIGTERM ask the run to stop taking metrics; a second one ends the
// process at once with 128 + the signal.
void installStopSignals();
// The signal that asked to stop, or 0.
int stopSignal();
// For tests: as if the signal had arrived (0 clears).
void setStopSignal(int sig);

// What a run asks of the passes: with catchUp, a new catch-up pass after the
// checkpoint's last finished one, reading again overlapSeconds before it.
struct PassRequest {
  bool catchUp = false;
  int64_t overlapSeconds = 0;
};

// The checkpoint side of one migration run, driven from the metric loop.
class ResumeSession {
 public:
  // No file name: every call does nothing.
  explicit ResumeSession(std::string path, RunSelection selection = {}, PassRequest pass = {});
  ~ResumeSession();

  // After connecting: reads an existing file, refuses one of another run
  // (returns the error), adopts its end timestamp when --end-ts was not given,
  // and for a finished run prints so and reports `finished`. An unfinished
  // pass is resumed with its own window. With a catch-up request the file
  // must hold a finished run, and a new pass begins (beginPass).
  base::Result<> open(Plan& p, bool endTimestampGiven);
  bool finished() const { return finished_; }

  // Starts a catch-up pass after the last one, which must be finished: from
  // where it ended to `now`, recorded in the file before anything is copied.
  // Sets the plan's window.
  base::Result<> beginPass(Plan& p, int64_t now);
  // The pass under way (the bulk pass when none was recorded), and its
  // number counted from 1 for the bulk pass.
  PassWindow currentPass() const;
  size_t passNumber() const { return passes_.empty() ? 1 : passes_.size(); }
  // A catch-up run that finished a pass an earlier run began: that pass ends
  // before this run started, so this run is not done until a pass of its own
  // reaches its start.
  bool finishedAnEarlierPass() const;
  // When this run started (the end its own pass would have), in seconds.
  int64_t runStart() const { return runStart_; }

  // After listing: moves the start past the recorded metric and prints one
  // line saying so; shareEnd is the end of this process's share. A new run
  // puts its window on file here, before its first metric, so that a run
  // stopped before it keeps the window too.
  base::Result<> applyStart(Plan& p, std::optional<int64_t> numMetrics);

  // After metric `position` completed (metrics complete in list order).
  // Returns at once: the file follows a moment later (see CheckpointWriter),
  // and an earlier write that failed is returned here.
  base::Result<> completed(const Plan& p, int64_t position);
  // Puts what completed on disk now: before the run stops or fails. Safe
  // from any thread.
  base::Result<> flush();

  // Some copy of a metric did not reach its owner: from now on the file
  // stays where it is, so the next run with it copies those metrics again.
  void holdBack() { heldBack_ = true; }
  bool heldBack() const { return heldBack_; }

  // After the loop ran to the end of its range: what completed is put on
  // disk, and an empty share, which completes no metric, is recorded as
  // finished too.
  base::Result<> ended(const Plan& p);

  // The start-metric value that continues the run after what completed.
  std::string nextStart(const Plan& p) const;
  // How to continue after what completed: "run again with --checkpoint F (or
  // --start-metric 'M')", the parts that apply; empty when nothing is left.
  std::string advice(const Plan& p) const;
  const std::string& path() const { return path_; }
  bool enabled() const { return !path_.empty(); }

 private:
  // The record of the pass under way, with the position given.
  CheckpointRecord record(int64_t position, bool finished) const;

  std::string path_;
  RunSelection selection_;
  PassRequest pass_;
  RunIdentity id_;
  std::vector<PassWindow> passes_;
  std::optional<CheckpointRecord> existing_;
  // Read by a task that ends the run with a fatal error, while the driver
  // records completed metrics.
  std::atomic<int64_t> lastDone_{-1};
  int64_t shareEnd_ = 0;
  int64_t runStart_ = 0;
  bool unwritten_ = false;  // a new run whose window is not on file yet
  bool finished_ = false;
  bool heldBack_ = false;
  std::unique_ptr<CheckpointWriter> writer_;  // when the run records anything
};

// The identity of the run the plan describes (the selection fields are left empty).
RunIdentity identityOf(const Plan& p);

// A digest of the file's content, as the checkpoint records it.
base::Result<std::string> metricLocatorsDigest(const std::string& path);

}  // namespace engine
