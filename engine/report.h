// The report of a run (--report FILE): JSON Lines, one object per line,
// written as the run goes. Each line reaches the file in one write(2) on a
// descriptor opened for appending, so a run that is killed leaves whole lines
// behind, but for a last line the kill may cut short: every line that ends
// with its newline is a valid object, and together they are a prefix of the
// complete report. Opening the file again drops such an unfinished line.
//
// Every object carries "schema" (kReportSchema) and "type": "run" first,
// then one "metric" per metric in list order, then "summary" with the figures
// of the printed summary. A later run given the same file appends its own
// objects after the earlier run's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "engine/tally.h"

namespace engine {

// Raised when a field changes meaning or goes away; new fields keep it.
inline constexpr int kReportSchema = 1;

class ReportFile {
 public:
  // A report that is off: every append succeeds and writes nothing.
  ReportFile() = default;
  ~ReportFile();
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&& other) noexcept;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens path for appending, creating it; an empty path gives a report that
  // is off. The error names the path, so a run can stop before it copies.
  static base::Result<ReportFile> open(const std::string& path);

  bool enabled() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Appends one object (the text of a finished writer) and its line end.
  base::Result<> append(std::string_view object);

 private:
  base::Result<> dropUnfinishedLine();

  int fd_ = -1;
  std::string path_;
};

// A writer with an object opened and its "schema" and "type" members written.
base::JsonWriter reportObject(std::string_view type);

// The "kinds" member: the pieces of a metric's type list, as an array.
void writeReportKinds(base::JsonWriter& w, std::string_view typeList);

// Seconds as a JSON number, to the microsecond.
double reportSeconds(std::chrono::nanoseconds d);

// One metric of a migration as its "metric" object tells it.
struct MetricReport {
  int64_t index = 0;  // position in the whole sorted list
  std::string uuid;
  std::string name;
  std::string type;     // the metric's comma-separated list of kinds
  std::string outcome;  // "copied", "no_data", "skipped", "missing_replica", "failed"
  std::string error;    // failed only
  // Figures a run does not know are negative and left out of the object.
  int64_t bytes = -1;  // built for the destination, every kind together
  // What each kind wrote, their bytes adding up to `bytes`: written with
  // `bytes` (empty when nothing was), left out with it.
  std::vector<CopiedKind> copied;
  int64_t ownersWritten = -1;  // rollup buffers' owners, summed over the periods
  int64_t retries = 0;
  std::chrono::nanoseconds duration{0};
};

std::string formatMetricReport(const MetricReport& m);

// The "run" object, first of a run: what it copies (or compares) from where.
struct RunReport {
  std::string program;  // "quarnelmigrate" or "quarnelverify"
  std::string source, dest;
  int64_t sourceAccount = 0, destAccount = 0;
  int64_t shareNum = 0, shareCount = 1;
  int64_t startMetric = 0, endMetric = 0;  // the positions of the list this run takes
  bool dryRun = false;
};

std::string formatRunReport(const RunReport& r);

// The "summary" object, last of a run: the printed summary line itself and
// its figures, each a member of its own, and the exit status.
struct SummaryReport {
  std::string line;                                     // as printed, without its line end
  std::string elapsed;                                  // the elapsed-time text of the line
  std::vector<std::pair<std::string, int64_t>> counts;  // "migrated", "bytes", ... in order
  int status = 0;
  // "SIGINT" or "SIGTERM" for a run stopped by a signal, whose line is not
  // printed; empty otherwise and left out of the object.
  std::string stoppedBy;
  // Under --concurrency auto, the limits as they ended (a JSON object,
  // ConcurrencyLimiter::Json); empty otherwise and left out.
  std::string concurrency;
};

std::string formatSummaryReport(const SummaryReport& s);

}  // namespace engine
