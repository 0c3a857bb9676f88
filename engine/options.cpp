/*
 * One constant table describes the command-line options of two programs, and both option lookup
 * and help text are drawn from it, so a new row reaches both at once. Lookups hand out pointers or
 * a span into that table instead of copies; it has static storage, so they stay valid for the
 * whole run. For help, the table is filtered by program, each row is given a label for its value
 * kind, and the result is laid out in two columns. Row order matters, because filtering keeps it
 * and the help prints it. Nothing here parses a value or changes state.
 */
#include "engine/options.h"

#include <algorithm>

#include <fmt/format.h>

namespace engine {

namespace {

// Every option, in the order the migration's help lists them: name, value
// kind, help text, programs, required, quarnelverify's own help text,
// whether it shapes what a migration writes.
constexpr OptionDecl kOptions[] = {
    {"--src", ValueKind::Text, "source cluster (required)", kBothPrograms, true},
    {"--src-id", ValueKind::Int, "source account ID (required)", kBothPrograms, true},
    {"--dest", ValueKind::Text, "destination cluster (required)", kBothPrograms, true},
    {"--dest-id", ValueKind::Int, "destination account ID (defaults to source)", kBothPrograms, false,
     "destination account ID to check (defaults to source)"},
    {"--end-ts", ValueKind::Int, "end timestamp (defaults to now)", kBothPrograms, false,
     "end timestamp (defaults to now); later text samples and rollup slots are not compared"},
    {"--start-ts", ValueKind::Int, "start timestamp (defaults to epoch)", kBothPrograms},
    {"--start-metric", ValueKind::Text, "start at this metric in sorted order", kBothPrograms},
    {"--num-metrics", ValueKind::Int, "maximum number of metrics to migrate", kBothPrograms, false,
     "maximum number of metrics to verify"},
    {"--metric-locators", ValueKind::Text, "use JSON file instead of search request", kBothPrograms},
    {"--timeout", ValueKind::Duration, "cluster request timeout (defaults to 1m)", kBothPrograms},
    {"--dry-run", ValueKind::Flag, "read and process metric data without writing", kMigrateProgram, false, {}, true},
    {"--proc-count", ValueKind::Int, "number of processes running", kBothPrograms},
    {"--proc-num", ValueKind::Int, "zero indexed process number", kBothPrograms},
    {"--concurrency", ValueKind::Int,
     "metrics in flight at once (defaults to 1); auto: as many as the clusters answer without strain", kBothPrograms,
     false, "metrics compared at once (defaults to 8); auto: as many as the clusters answer without strain"},
    {"--max-concurrency", ValueKind::Int, "with --concurrency auto: the most in flight, up to 1024 (defaults to 64)",
     kBothPrograms},
    {"--max-reply-size", ValueKind::Size,
     "largest reply accepted from a node, after decompression (defaults to 1GiB; units B, kB, MB, GB, KiB, MiB, GiB)",
     kBothPrograms},
    {"--src-ca-file", ValueKind::File, "PEM file of the CAs trusted for the source (defaults to the system's)",
     kBothPrograms},
    {"--src-cert-file", ValueKind::File, "PEM client certificate for the source", kBothPrograms},
    {"--src-key-file", ValueKind::File, "PEM private key of the source client certificate", kBothPrograms},
    {"--dest-ca-file", ValueKind::File, "PEM file of the CAs trusted for the destination (defaults to the system's)",
     kBothPrograms},
    {"--dest-cert-file", ValueKind::File, "PEM client certificate for the destination", kBothPrograms},
    {"--dest-key-file", ValueKind::File, "PEM private key of the destination client certificate", kBothPrograms},
    {"--max-write-rate",
     ValueKind::Rate,
     "bytes per second sent to the destination, e.g. 50MB (defaults to 0, no limit)",
     kMigrateProgram,
     false,
     {},
     true},
    {"--read-attempts", ValueKind::Int, "tries of every read before the run fails (defaults to 10)", kBothPrograms},
    {"--write-attempts",
     ValueKind::Int,
     "tries of every write before the run fails (defaults to 25)",
     kMigrateProgram,
     false,
     {},
     true},
    {"--read-retry-wait", ValueKind::Duration, "pause after a failed read (defaults to 3s)", kBothPrograms},
    {"--write-retry-wait",
     ValueKind::Duration,
     "pause after a failed write (defaults to 10s)",
     kMigrateProgram,
     false,
     {},
     true},
    {"--retry-backoff", ValueKind::Factor, "factor each further pause grows by (defaults to 1: constant pauses)",
     kBothPrograms},
    {"--max-retry-wait", ValueKind::Duration, "longest pause between tries (defaults to 0: no bound)", kBothPrograms},
    {"--checkpoint",
     ValueKind::File,
     "file recording the last completed metric; an existing one resumes the run",
     kMigrateProgram,
     false,
     {},
     true},
    {"--report", ValueKind::File, "JSON Lines file the run appends a record of each metric and its summary to",
     kBothPrograms},
    {"--since",
     ValueKind::Int,
     "catch-up pass: copy only what is newer than this timestamp less the overlap",
     kMigrateProgram,
     false,
     {},
     true},
    {"--overlap",
     ValueKind::Duration,
     "how far before its start a catch-up pass copies again (defaults to 5m)",
     kMigrateProgram,
     false,
     {},
     true},
    {"--catch-up",
     ValueKind::Flag,
     "catch-up pass from where the --checkpoint's last finished pass ended",
     kMigrateProgram,
     false,
     {},
     true},
    {"--repeat-until",
     ValueKind::Duration,
     "with --catch-up: passes back to back until one ends less than this behind the clock",
     kMigrateProgram,
     false,
     {},
     true},
    {"--metrics-listen", ValueKind::Address,
     "serve Prometheus metrics on /metrics at [HOST]:PORT while the run lasts (only a port: 127.0.0.1)",
     kMigrateProgram},
    {"--metrics-push", ValueKind::Url,
     "push Prometheus metrics to the Pushgateway at this http(s) URL, at an interval and at the end", kMigrateProgram},
    {"--metrics-job", ValueKind::Text, "job label of the pushed metrics (defaults to the program's name)",
     kMigrateProgram},
    {"--metrics-push-interval", ValueKind::Duration, "pause between pushes (defaults to 15s; 0: only at the end)",
     kMigrateProgram},
    {"--reuse-connections", ValueKind::Flag,
     "keep connections to each node and use them for later requests (defaults to a new connection per request)",
     kBothPrograms},
    {"--progress", ValueKind::Flag,
     "status line on standard error (defaults to on when it is a terminal; --progress=false: off)", kBothPrograms},
};

}  // namespace

// Gives the word printed after an option's name in the help. An empty result means the option is
// shown without a value, and UsageText relies on this to leave out the separating space.
std::string_view ValueLabel(ValueKind kind) {
  switch (kind) {
    case ValueKind::Flag:
      return "";
    case ValueKind::Text:
      return "string";
    case ValueKind::Int:
      return "int";
    case ValueKind::Duration:
      return "duration";
    case ValueKind::Size:
      return "size";
    case ValueKind::Rate:
      return "rate";
    case ValueKind::Factor:
      return "factor";
    case ValueKind::File:
      return "file";
    case ValueKind::Address:
      return "address";
    case ValueKind::Url:
      return "url";
  }
  // Reached only by a kind that no case names; such an option would appear in the help like a
  // flag. With no default case in the switch, compilers that check enum switches can warn when a
  // new kind is left out.
  return "";
}

std::span<const OptionDecl> OptionTable() { return kOptions; }

// Selects by TakenBy and keeps table order, so the help lists options in the order of their rows.
std::vector<const OptionDecl*> OptionsOf(Program p) {
  std::vector<const OptionDecl*> out;
  // The loop variable has to be a reference: the address stored below must be that of the table
  // row, not of a copy that ends with the iteration.
  for (const OptionDecl& decl : kOptions) {
    if (decl.TakenBy(p)) out.push_back(&decl);
  }
  return out;
}

// Matches the whole name exactly, leading dashes included, so "src" or "--progress=false" finds
// nothing; a caller has to split off an attached value first. Returns null for an unknown name,
// and also for --help and --version, which have no row. If two rows shared a name, only the first
// would be found, though the help would print both.
const OptionDecl* FindOption(std::string_view name) {
  auto it =
      std::find_if(std::begin(kOptions), std::end(kOptions), [&](const OptionDecl& decl) { return decl.name == name; });
  return it == std::end(kOptions) ? nullptr : &*it;
}

// Lays out one help entry with the help text starting 30 characters in: two spaces of indent plus
// a left column of 28. "--src string" has 12 characters, so 16 spaces of padding follow it.
std::string HelpRow(std::string_view left, std::string_view help) {
  constexpr size_t kColumn = 28;
  // At 28 characters or more the padding would be zero and the help would run into the left text,
  // so it moves to a line of its own. "--metrics-push-interval duration" has 32 characters and
  // takes this path. The empty argument padded to kColumn produces the blank left column of the
  // second line.
  if (left.size() >= kColumn) return fmt::format("  {}\n  {:<{}}{}\n", left, "", kColumn, help);
  return fmt::format("  {:<{}}{}\n", left, kColumn, help);
}

// Builds the complete help text: usage line, optional intro, the program's own options, the help
// options, then the statuses. The caller gets a string and decides where to print it.
std::string UsageText(const ProgramText& text) {
  std::string out = fmt::format("Usage:\n  {} [OPTIONS]\n\n", text.name);
  if (!text.intro.empty()) out += fmt::format("{}\n\n", text.intro);
  out += "Application Options:\n";
  for (const OptionDecl* decl : OptionsOf(text.program)) {
    const std::string_view label = ValueLabel(decl->kind);
    const std::string left = label.empty() ? std::string(decl->name) : fmt::format("{} {}", decl->name, label);
    // The program is passed along because a row may carry separate wording for quarnelverify, as
    // --concurrency does with its different default.
    out += HelpRow(left, decl->HelpFor(text.program));
  }
  out += "\nHelp Options:\n";
  // These two entries are written by hand since the table does not hold them; a change to either
  // has to be made here.
  out += HelpRow("-h,--help", "Show this help message");
  out += HelpRow("--version", "Show the version and the libraries in use");
  // The statuses are appended as they are, with a blank line before them but no line feed after,
  // so the text has to bring its own ending.
  out += fmt::format("\n{}", text.statuses);
  return out;
}

}  // namespace engine
