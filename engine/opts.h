// The command line of quarnelmigrate, parsed into an options value that the
// program hands to the plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/options.h"
#include "engine/run.h"

namespace engine {

// 1 GiB: far above any reply a migration needs (about 30 million raw
// samples), low enough that one misbehaving node cannot exhaust the host.
inline constexpr int64_t kDefaultMaxReplySize = int64_t{1} << 30;

// How far before its start a catch-up pass reads again, for samples that
// arrived late or were stamped by a clock behind ours: 5 minutes.
inline constexpr int64_t kDefaultOverlap = int64_t{300} * 1'000'000'000;

struct Options {
  std::string Source;
  int64_t SourceAccount = 0;
  std::string Dest;
  std::optional<int64_t> DestAccount;
  std::optional<int64_t> EndTimestamp;
  std::optional<int64_t> StartTimestamp;
  std::string StartMetric;
  std::optional<int64_t> NumMetrics;
  std::string MetricLocators;
  int64_t Timeout = 0;  // nanoseconds
  bool DryRun = false;
  std::optional<int64_t> ProcessCount;
  std::optional<int64_t> ProcessNum;
  // Metrics in flight at once (at least 1); unset when not given, each
  // program then uses its own default. With ConcurrencyAuto the most in
  // flight (--max-concurrency).
  std::optional<int64_t> Concurrency;
  // --concurrency auto: the metrics in flight follow what the clusters
  // answer, up to Concurrency.
  bool ConcurrencyAuto = false;
  // Connections kept and used again by later requests to the same node.
  bool ReuseConnections = false;
  // Largest reply body accepted from a node, counted after decompression.
  int64_t MaxReplySize = kDefaultMaxReplySize;
  // TLS files per cluster (PEM); empty when not given.
  std::string SourceCAFile;
  std::string SourceCertFile;
  std::string SourceKeyFile;
  std::string DestCAFile;
  std::string DestCertFile;
  std::string DestKeyFile;
  // Bytes per second of request bodies sent to the destination, shared by
  // every task of the process; 0: no limit.
  uint64_t MaxWriteRate = 0;
  // True when --end-ts was given (EndTimestamp is "now" otherwise).
  bool EndTimestampGiven = false;
  // Attempts and pauses of the read and write loops.
  RetrySettings Retries;
  // The progress line on standard error: unset means "when it is a terminal".
  std::optional<bool> Progress;
  // Where the run records its last completed metric; empty: nowhere.
  std::string Checkpoint;
  // Where the run appends its JSON Lines report; empty: no report.
  std::string Report;
  // A catch-up pass copies only what is newer than Since - Overlap (seconds);
  // unset: the whole history (a bulk pass).
  std::optional<int64_t> Since;
  int64_t Overlap = kDefaultOverlap;  // nanoseconds
  // Take Since from the checkpoint's last finished pass.
  bool CatchUp = false;
  // With CatchUp: passes back to back until one takes less than this
  // (nanoseconds); unset: one pass.
  std::optional<int64_t> RepeatUntil;
  // Where /metrics is served while the run lasts, as HOST:PORT; empty: not served.
  std::string MetricsListen;
  // The Pushgateway's base URL; empty: no pushes.
  std::string MetricsPush;
  // The job grouping label of the pushes (the share label is ProcessNum);
  // empty: the program's name.
  std::string MetricsJob;
  // Between two pushes while the run lasts; 0: only the push at the end.
  std::chrono::nanoseconds MetricsPushInterval{std::chrono::seconds(15)};
};

// What parsing a command line came to when it did not fail.
struct ParseOutcome {
  bool help = false;     // the help option was given
  std::string usage;     // the usage text, when help is set
  bool version = false;  // the version option was given
  Options options;       // the options, when neither help nor version was asked for
};

// Parses args (without the program name) for the program `text` names: an
// option only the other program takes is refused, help is its usage text.
// Fills the defaults with `now`
// (seconds since the epoch) as the default end and runs the process-split
// checks. Errors carry the exact message to report.
base::Result<ParseOutcome> parseArgs(const std::vector<std::string>& args, int64_t now,
                                     const ProgramText& text = ProgramText{Program::Migrate, "quarnelmigrate"});

// The program's name as help and version print it: argv[0] without its directory.
std::string programName(const char* argv0);

}  // namespace engine
