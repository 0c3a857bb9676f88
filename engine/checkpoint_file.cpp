/*
 * Turns a CheckpointRecord into text, one "key value" line per field, and back, and replaces the
 * file on disk in one step. formatCheckpoint and parseCheckpoint are two sides of one format and
 * have to change together. writeCheckpoint goes through a temporary beside the target, and
 * probeCheckpoint tries that same temporary early, so that a run finds out before copying.
 * identityDifferences only lists mismatches; refusing the file is left to the caller. No state is
 * kept between calls.
 */
#include "engine/checkpoint_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace engine {

namespace {

constexpr std::string_view kHeader = "quarnelmigrate checkpoint 3";
// The second format had no passes: it holds the bulk pass alone.
constexpr std::string_view kHeaderV2 = "quarnelmigrate checkpoint 2";
// The first format did not record the metric selection nor the dry run, so
// it cannot tell whether it belongs to this run.
constexpr std::string_view kHeaderV1 = "quarnelmigrate checkpoint 1";
// Counts the fixed lines formatCheckpoint writes, pass lines left out. A key added there needs a
// branch in parseCheckpoint and a higher count here, or new files are refused.
constexpr int kKeys = 15;

// Names may hold any byte: backslash, line ends and other control bytes are escaped.
std::string escape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
  // bytes where char is signed.
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      // Padded to two hex digits, because unescape reads exactly two: a newline becomes \x0a.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Undoes escape. A backslash that starts neither of its two forms is an error, not plain text.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i += 1;
    } else if (i + 3 < s.size() && s[i + 1] == 'x') {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16);
      // For \x0g from_chars succeeds after one digit, so the end pointer is checked as well as the
      // error code.
      if (ec != std::errc() || end != s.data() + i + 4) return base::Failf("bad escape in checkpoint");
      out += static_cast<char>(v);
      // Three here and one from the loop step over the four characters of the escape.
      i += 3;
    } else {
      return base::Failf("bad escape in checkpoint");
    }
  }
  return out;
}

base::Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // Interrupted by a signal before any byte was taken: the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Failf("{}", std::strerror(errno));
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Takes the checkpoint's identity first and this run's second; an empty result means they match.
// ResumeSession::open turns compareEnd off when --end-ts was not given or for a catch-up, as the
// run's end is then the current time and differs on each start.
std::vector<std::string> identityDifferences(const RunIdentity& c, const RunIdentity& r, bool compareEnd) {
  std::vector<std::string> out;
  auto cmp = [&](std::string_view what, const auto& a, const auto& b) {
    if (a != b) out.push_back(fmt::format("{} {} (checkpoint) vs {} (this run)", what, a, b));
  };
  // A context's node is written "node ID <id>": the message names it once.
  auto id = [](std::string_view node) { return node.starts_with("node ID ") ? node.substr(8) : node; };
  cmp("source node ID", id(c.sourceNode), id(r.sourceNode));
  cmp("destination node ID", id(c.destNode), id(r.destNode));
  cmp("source account", c.sourceAccount, r.sourceAccount);
  cmp("destination account", c.destAccount, r.destAccount);
  cmp("process count", c.procCount, r.procCount);
  cmp("process number", c.procNum, r.procNum);
  cmp("start timestamp", c.startTimestamp, r.startTimestamp);
  if (compareEnd) cmp("end timestamp", c.endTimestamp, r.endTimestamp);
  // An empty selection is shown as none, where cmp would leave a gap in the message.
  auto shown = [](const std::string& v) { return v.empty() ? std::string("none") : fmt::format("'{}'", v); };
  if (c.metricLocators != r.metricLocators) {
    out.push_back(fmt::format("metric locators {} (checkpoint) vs {} (this run)", shown(c.metricLocators),
                              shown(r.metricLocators)));
  }
  if (c.startMetric != r.startMetric) {
    out.push_back(
        fmt::format("start metric {} (checkpoint) vs {} (this run)", shown(c.startMetric), shown(r.startMetric)));
  }
  cmp("dry run", c.dryRun ? "yes" : "no", r.dryRun ? "yes" : "no");
  return out;
}

// Writes the current header whatever format the record was read from, so a second-format file
// moves to the third at its next write.
std::string formatCheckpoint(const CheckpointRecord& r) {
  std::string s(kHeader);
  s += '\n';
  // Text fields are escaped because a raw line end in a name would split its line in two.
  s += fmt::format("source_node {}\ndest_node {}\n", escape(r.id.sourceNode), escape(r.id.destNode));
  s += fmt::format("source_account {}\ndest_account {}\n", r.id.sourceAccount, r.id.destAccount);
  s += fmt::format("proc_count {}\nproc_num {}\n", r.id.procCount, r.id.procNum);
  s += fmt::format("start_ts {}\nend_ts {}\n", r.id.startTimestamp, r.id.endTimestamp);
  s += fmt::format("metric_locators {}\nstart_metric {}\ndry_run {}\n", escape(r.id.metricLocators),
                   escape(r.id.startMetric), r.id.dryRun ? "yes" : "no");
  s += fmt::format("last_position {}\nlast_metric {}\n", r.position, escape(r.lastMetric));
  s += fmt::format("next_start_metric {}\nfinished {}\n", escape(r.nextMetric), r.finished ? "yes" : "no");
  for (const PassWindow& w : r.passes) s += fmt::format("pass {} {} {}\n", w.since, w.from, w.end);
  return s;
}

base::Result<CheckpointRecord> parseCheckpoint(std::string_view text) {
  CheckpointRecord r;
  std::istringstream in{std::string(text)};
  std::string line;
  // Returning here for empty text also keeps text.back() below from being called on it.
  if (!std::getline(in, line)) return base::Failf("the file is empty");
  if (line == kHeaderV1) {
    return base::Failf(
        "written by an earlier version, which did not record how the metrics were chosen; "
        "remove it to run from the start of the share");
  }
  // Both formats go through the same loop, since pass lines are optional there.
  if (line != kHeader && line != kHeaderV2) return base::Failf("not a checkpoint file");
  // The file is replaced whole, so a last line without its end means damage.
  if (text.back() != '\n') return base::Failf("the file is cut short (its last line is not whole)");
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Splits at the first space only: "source_node node ID 7" gives the value "node ID 7". Without
    // a space the whole line is the key and the value is empty.
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto num = [&](int64_t* field) -> base::Result<> {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *field);
      // The number must fill the whole value: "12x" parses as 12 but stops before the end, so it
      // is refused.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return base::Failf("bad {} in checkpoint: {}", key, value);
      }
      return {};
    };
    auto str = [&](std::string* field) -> base::Result<> {
      auto v = unescape(value);
      if (!v) return base::Fail(v.error());
      *field = std::move(*v);
      return {};
    };
    // Starts as success, which the yes/no branches leave as it is, so they are counted in seen
    // too.
    base::Result<> ok;
    if (key == "source_node")
      ok = str(&r.id.sourceNode);
    else if (key == "dest_node")
      ok = str(&r.id.destNode);
    else if (key == "source_account")
      ok = num(&r.id.sourceAccount);
    else if (key == "dest_account")
      ok = num(&r.id.destAccount);
    else if (key == "proc_count")
      ok = num(&r.id.procCount);
    else if (key == "proc_num")
      ok = num(&r.id.procNum);
    else if (key == "start_ts")
      ok = num(&r.id.startTimestamp);
    else if (key == "end_ts")
      ok = num(&r.id.endTimestamp);
    else if (key == "metric_locators")
      ok = str(&r.id.metricLocators);
    else if (key == "start_metric")
      ok = str(&r.id.startMetric);
    else if (key == "dry_run") {
      if (value != "yes" && value != "no") return base::Failf("bad dry_run in checkpoint: {}", value);
      r.id.dryRun = value == "yes";
    } else if (key == "pass") {
      PassWindow w;
      std::istringstream fields(value);
      std::string extra;
      // Exactly three numbers, with since and from zero together or not at all. "0 0 500" is a
      // bulk pass and "500 440 900" a catch-up reading 60 seconds again, while "500 0 900" is
      // refused.
      if (!(fields >> w.since >> w.from >> w.end) || (fields >> extra) || w.since < 0 || w.from < 0 || w.from > w.end ||
          (w.since == 0) != (w.from == 0)) {
        return base::Failf("bad pass in checkpoint: {}", value);
      }
      r.passes.push_back(w);
      // Skips the count below, so kKeys holds however many passes there are.
      continue;
    } else if (key == "last_position")
      ok = num(&r.position);
    else if (key == "last_metric")
      ok = str(&r.lastMetric);
    else if (key == "next_start_metric")
      ok = str(&r.nextMetric);
    else if (key == "finished") {
      if (value != "yes" && value != "no") return base::Failf("bad finished in checkpoint: {}", value);
      r.finished = value == "yes";
    } else {
      return base::Failf("unknown key in checkpoint: {}", key);
    }
    if (!ok) return base::Fail(ok.error());
    ++seen;
  }
  // A file cut exactly at a line end gets past the check for a whole last line; the count catches
  // it.
  if (seen != kKeys) return base::Failf("incomplete checkpoint file");
  // The bulk pass first, then catch-up passes each starting where the one before ended.
  for (size_t i = 0; i < r.passes.size(); ++i) {
    // After "0 0 500" the next pass must have since 500. Its from is not compared, because an
    // overlap puts it earlier.
    const bool chained = i == 0 ? !r.passes[i].catchUp() : r.passes[i].since == r.passes[i - 1].end;
    if (!chained) return base::Failf("bad pass in checkpoint: pass {} does not follow the one before", i + 1);
  }
  // ResumeSession records -1 when no metric has completed, so only lower values are bad.
  if (r.position < -1) return base::Failf("bad last_position in checkpoint: {}", r.position);
  return r;
}

// The order matters: the data is synced before the rename, or a crash could leave the final name
// on an empty or partial file. Until the rename the old checkpoint stays in place, and a failure
// up to then leaves it as it was.
base::Result<> writeCheckpoint(const std::string& path, const CheckpointRecord& r) {
  const std::string tmp = path + ".tmp";
  const std::string data = formatCheckpoint(r);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("cannot write checkpoint {}: {}", path, std::strerror(errno));
  auto w = writeAll(fd, data);
  if (w && ::fsync(fd) != 0) w = base::Failf("{}", std::strerror(errno));
  // close runs whatever happened before, to release the descriptor, but its error is kept only if
  // nothing failed earlier.
  if (::close(fd) != 0 && w) w = base::Failf("{}", std::strerror(errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return base::Failf("cannot write checkpoint {}: {}", path, w.error().message());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Failf("cannot write checkpoint {}: {}", path, std::strerror(e));
  }
  const size_t slash = path.rfind('/');
  // The directory to sync: "a.ckpt" gives ".", "/a.ckpt" gives "/" and "run/a.ckpt" gives "run".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Syncing the directory makes the rename itself last through a crash. Failures here are not
  // reported, as the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<> probeCheckpoint(const std::string& path) {
  // Caught here because rename cannot put a file in a directory's place.
  if (std::filesystem::is_directory(path)) return base::Failf("cannot write checkpoint {}: it is a directory", path);
  // The file is written through a temporary beside it, so that one must be
  // creatable; made and removed again at once.
  const std::string tmp = path + ".tmp";
  // Without O_EXCL a temporary left by a killed run does not fail the probe; it is opened and then
  // removed.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("cannot write checkpoint {}: {}", path, std::strerror(errno));
  ::close(fd);
  ::unlink(tmp.c_str());
  // A missing checkpoint passes, since a new run has none yet.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0) {
    return base::Failf("cannot write checkpoint {}: {}", path, std::strerror(errno));
  }
  return {};
}

// A missing file gives an empty optional, not an error, so that open can begin a new run or refuse
// a catch-up. A file that exists but does not parse is an error, so it is not taken for a new run
// and overwritten.
base::Result<std::optional<CheckpointRecord>> readCheckpoint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<CheckpointRecord>();
    return base::Failf("cannot read checkpoint {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto r = parseCheckpoint(text.str());
  if (!r) return base::Failf("checkpoint {}: {}", path, r.error().message());
  return std::optional<CheckpointRecord>(std::move(*r));
}

}  // namespace engine
