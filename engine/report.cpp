/*
 * Formats a run's report as JSON objects and appends them, one to a line, to a file. reportObject
 * starts an object with its schema and type, and the format functions add the members from a
 * filled struct and close it. ReportFile owns the descriptor that takes the finished text. Opening
 * it trims an unfinished last line before the first append, and a descriptor of -1 stands for a
 * report that is off or was moved from.
 */
#include "engine/report.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace engine {

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReportFile& ReportFile::operator=(ReportFile&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is about to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 in the source keeps its destructor from closing the descriptor this object now
    // owns.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Result<ReportFile> ReportFile::open(const std::string& path) {
  ReportFile r;
  if (path.empty()) return r;
  // O_APPEND places each write at the current end of the file, so lines still land correctly after
  // a truncation, whatever the descriptor's own offset is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("cannot write report {}: {}", path, std::strerror(errno));
  // Both members are set before the trim, which uses them; if the trim fails, r's destructor
  // closes the descriptor.
  r.fd_ = fd;
  r.path_ = path;
  if (auto cut = r.dropUnfinishedLine(); !cut) return base::Fail(cut.error());
  return r;
}

// A run killed in the middle of a write(2) can leave the last line cut short
// (the kernel stops a write to a regular file between pages when the process
// gets a fatal signal). A later run appending to the file first drops that
// piece, so its first object does not run on from a broken line.
base::Result<> ReportFile::dropUnfinishedLine() {
  // lseek fails on something that cannot seek, such as a pipe; like an empty file, it is left as
  // it is.
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size <= 0) return {};
  // fd_ is open for writing only, so the backward search needs a second descriptor.
  const int rd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (rd < 0) return base::Failf("cannot read report {}: {}", path_, std::strerror(errno));
  off_t end = size;
  char buf[4096];
  bool found = false;
  while (end > 0 && !found) {
    // The search goes back in pieces of at most 4096 bytes. With a whole line of 8 bytes followed
    // by 9000 bytes without a line end, the pieces start at 4912, 816 and 0, and end becomes 8.
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(rd, buf, static_cast<size_t>(end - from), from);
    if (n != end - from) {
      ::close(rd);
      return base::Failf("cannot read report {}: {}", path_, std::strerror(n < 0 ? errno : EIO));
    }
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        end = from + i;
        found = true;
        break;
      }
    }
    // If no piece holds a line end, end comes down to 0 and the truncation below empties the file.
    if (!found) end = from;
  }
  ::close(rd);
  if (end == size) return {};
  if (::ftruncate(fd_, end) != 0) return base::Failf("cannot write report {}: {}", path_, std::strerror(errno));
  return {};
}

// The object must not contain a raw line end, or it would be split over two lines; the writer's
// escaping of strings takes care of that.
base::Result<> ReportFile::append(std::string_view object) {
  if (fd_ < 0) return {};
  std::string line;
  line.reserve(object.size() + 1);
  line.append(object);
  line.push_back('\n');
  // One write per line; a regular file takes it whole unless the disk is
  // full, and then the rest is tried once more to name the error.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as a full disk.
    if (n <= 0) return base::Failf("cannot write report {}: {}", path_, std::strerror(n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  return {};
}

base::JsonWriter reportObject(std::string_view type) {
  base::JsonWriter w;
  w.BeginObject().Key("schema").Int(kReportSchema).Key("type").String(type);
  return w;
}

void writeReportKinds(base::JsonWriter& w, std::string_view typeList) {
  w.Key("kinds").BeginArray();
  for (size_t at = 0; at <= typeList.size();) {
    size_t comma = typeList.find(',', at);
    if (comma == std::string_view::npos) comma = typeList.size();
    // Empty pieces are skipped: "a,,b" gives a and b, and an empty list gives an empty array.
    if (comma > at) w.String(typeList.substr(at, comma - at));
    at = comma + 1;
  }
  w.EndArray();
}

// The cast drops what is below a microsecond: 1999 ns becomes 1 µs and then 0.000001.
double reportSeconds(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1e6;
}

std::string formatMetricReport(const MetricReport& m) {
  base::JsonWriter w = reportObject("metric");
  w.Key("index").Int(m.index).Key("uuid").String(m.uuid).Key("name").String(m.name);
  writeReportKinds(w, m.type);
  w.Key("outcome").String(m.outcome);
  if (!m.error.empty()) w.Key("error").String(m.error);
  // Zero counts as a known figure: it writes "bytes":0 with an empty "copied" array, while -1
  // leaves out both.
  if (m.bytes >= 0) {
    w.Key("bytes").Int(m.bytes);
    w.Key("copied").BeginArray();
    for (const CopiedKind& c : m.copied) {
      w.BeginObject().Key("kind").String(c.kind);
      if (c.kind == "rollup") w.Key("period").Uint(c.period);
      w.Key("samples").Int(c.samples).Key("bytes").Int(c.bytes);
      if (c.kind == "rollup") w.Key("owners").Int(c.owners);
      w.EndObject();
    }
    w.EndArray();
  }
  if (m.ownersWritten >= 0) w.Key("owners_written").Int(m.ownersWritten);
  if (m.retries >= 0) w.Key("retries").Int(m.retries);
  w.Key("duration_seconds").Double(reportSeconds(m.duration));
  w.EndObject();
  return w.text();
}

std::string formatRunReport(const RunReport& r) {
  base::JsonWriter w = reportObject("run");
  w.Key("program").String(r.program);
  w.Key("source").String(r.source).Key("source_account").Int(r.sourceAccount);
  w.Key("dest").String(r.dest).Key("dest_account").Int(r.destAccount);
  w.Key("share").BeginObject().Key("num").Int(r.shareNum).Key("count").Int(r.shareCount);
  w.Key("start").Int(r.startMetric).Key("end").Int(r.endMetric).EndObject();
  w.Key("dry_run").Bool(r.dryRun);
  w.EndObject();
  return w.text();
}

std::string formatSummaryReport(const SummaryReport& s) {
  base::JsonWriter w = reportObject("summary");
  w.Key("line").String(s.line).Key("elapsed").String(s.elapsed);
  // These names become members beside the fixed ones, so a count must not reuse a name such as
  // "status".
  for (const auto& [name, n] : s.counts) w.Key(name).Int(n);
  w.Key("status").Int(s.status);
  if (!s.stoppedBy.empty()) w.Key("stopped_by").String(s.stoppedBy);
  // The text goes in unquoted and must already be valid JSON, or the whole line stops being valid.
  if (!s.concurrency.empty()) w.Key("concurrency").Raw(s.concurrency);
  w.EndObject();
  return w.text();
}

}  // namespace engine
