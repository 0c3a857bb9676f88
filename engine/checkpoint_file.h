// A run's checkpoint file: what identifies a run, the record of how far it
// got, and how the record is written, read and compared. No plan, no
// session: those are in checkpoint.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine {

// What makes two runs the same run.
struct RunIdentity {
  std::string sourceNode;  // the node IDs the clusters report
  std::string destNode;
  int64_t sourceAccount = 0;
  int64_t destAccount = 0;
  int64_t procCount = 1;
  int64_t procNum = 0;
  int64_t startTimestamp = 0;
  int64_t endTimestamp = 0;
  // Which metrics the run takes: a digest of the metric-locators file's
  // content ("" when the account is listed) and the start metric as given.
  std::string metricLocators;
  std::string startMetric;
  bool dryRun = false;
};

// How the run chose its metrics, as given on the command line.
struct RunSelection {
  std::string metricLocatorsFile;  // empty: the account is listed
  std::string startMetric;
};

// One pass over the share. The bulk pass copies everything up to the run's
// end; each catch-up pass copies what changed since the last pass ended.
struct PassWindow {
  int64_t since = 0;  // where the pass starts: the previous pass's end; 0 for the bulk pass
  int64_t from = 0;   // what it copies from: since less the overlap; 0 for the bulk pass
  int64_t end = 0;    // where it ends
  bool catchUp() const { return since > 0; }
};

struct CheckpointRecord {
  RunIdentity id;
  // Every pass so far, in order; the fields below describe the last one. A
  // file without passes holds the bulk pass alone, ending at id.endTimestamp.
  std::vector<PassWindow> passes;
  int64_t position = -1;   // list position of the last completed metric; -1: none yet
  std::string lastMetric;  // its name as printed (bracketed when the name is shared)
  std::string nextMetric;  // the --start-metric value that continues the run; empty when finished
  bool finished = false;   // the whole share is done
};

// One difference per line item, e.g. "source node ID a (checkpoint) vs b (this run)".
// With compareEnd false the end timestamps are not compared.
std::vector<std::string> identityDifferences(const RunIdentity& checkpoint, const RunIdentity& run, bool compareEnd);

std::string formatCheckpoint(const CheckpointRecord& r);
base::Result<CheckpointRecord> parseCheckpoint(std::string_view text);

// Writes the file whole or not at all: a temporary file beside it, flushed to
// disk, renamed over it, then the directory flushed.
base::Result<> writeCheckpoint(const std::string& path, const CheckpointRecord& r);
// Refuses a path the run could not write its checkpoint to (a missing or
// unwritable directory, a directory as the file), naming the path as given.
base::Result<> probeCheckpoint(const std::string& path);
// Nothing when the file does not exist.
base::Result<std::optional<CheckpointRecord>> readCheckpoint(const std::string& path);

}  // namespace engine
