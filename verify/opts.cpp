#include "verify/opts.h"

#include <algorithm>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace verify {

namespace {

struct OptionRow {
  const char* name;
  const char* type;  // as the help shows the value
  const char* help;
};

// What quarnelverify takes, in the order the help lists it.
const OptionRow kOptions[] = {
    {"--src", "string", "source cluster (required)"},
    {"--src-id", "int", "source account ID (required)"},
    {"--dest", "string", "destination cluster (required)"},
    {"--dest-id", "int", "destination account ID to check (defaults to source)"},
    {"--end-ts", "int", "end timestamp (defaults to now); later text samples and rollup slots are not compared"},
    {"--start-ts", "int", "start timestamp (defaults to epoch)"},
    {"--start-metric", "string", "start at this metric in sorted order"},
    {"--num-metrics", "int", "maximum number of metrics to verify"},
    {"--metric-locators", "string", "use JSON file instead of search request"},
    {"--timeout", "duration", "cluster request timeout (defaults to 1m)"},
    {"--proc-count", "int", "number of processes running"},
    {"--proc-num", "int", "zero indexed process number"},
    {"--max-reply-size", "size",
     "largest reply accepted from a node, after decompression (defaults to 1GiB; units B, kB, MB, GB, KiB, MiB, GiB)"},
    {"--src-ca-file", "file", "PEM file of the CAs trusted for the source (defaults to the system's)"},
    {"--src-cert-file", "file", "PEM client certificate for the source"},
    {"--src-key-file", "file", "PEM private key of the source client certificate"},
    {"--dest-ca-file", "file", "PEM file of the CAs trusted for the destination (defaults to the system's)"},
    {"--dest-cert-file", "file", "PEM client certificate for the destination"},
    {"--dest-key-file", "file", "PEM private key of the destination client certificate"},
};

// Migration options that only shape what a migration writes: a verification
// writes nothing, so accepting them would only hide a mistaken command line.
constexpr std::string_view kWriteOptions[] = {"dry-run",          "max-write-rate", "write-attempts",
                                              "write-retry-wait", "checkpoint",     "since",
                                              "overlap",          "catch-up",       "repeat-until"};

// Options read by the migration's parser that serve a verification as they
// are: the status line and the pacing of reads.
constexpr std::string_view kSharedOptions[] = {"progress",       "read-attempts", "read-retry-wait",   "retry-backoff",
                                               "max-retry-wait", "concurrency",   "reuse-connections", "report"};

std::string helpRow(std::string_view left, std::string_view help) { return fmt::format("  {:<28}{}\n", left, help); }

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Usage:\n  {} [OPTIONS]\n\n", program);
  out +=
      "Compares this process's share of the source account with the destination\n"
      "account, metric by metric, and writes nothing. A metric must be listed by the\n"
      "destination's tag search for --dest-id; its raw samples, its rollups on every\n"
      "destination owner and its text samples must equal the source's. Every\n"
      "difference is listed, then a summary: metrics compared, equal, different,\n"
      "missing, unreadable.\n\n";
  out += "Application Options:\n";
  for (const OptionRow& row : kOptions) out += helpRow(fmt::format("{} {}", row.name, row.type), row.help);
  out += helpRow("--read-attempts int", "attempts of every read (defaults to 10)");
  out += helpRow("--read-retry-wait duration", "pause after a failed read (defaults to 3s)");
  out += helpRow("--retry-backoff factor", "each pause this many times the one before (defaults to 1)");
  out += helpRow("--max-retry-wait duration", "longest pause between attempts (defaults to 0: no bound)");
  out += helpRow("--concurrency int", "metrics compared at once (defaults to 8)");
  out += helpRow("--reuse-connections",
                 "keep connections to each node for later requests (defaults to a new one per request)");
  out += helpRow("--progress", "status line on standard error (defaults to on when it is a terminal)");
  out += helpRow("--report file", "JSON Lines file the run appends a record of each metric and its summary to");
  out += "\nHelp Options:\n";
  out += helpRow("-h,--help", "Show this help message");
  out += helpRow("--version", "Show the version and the libraries in use");
  out +=
      "\nExit status:\n"
      "  0  no differences: the destination holds everything the source holds\n"
      "  1  differences found (metrics missing or different); every metric was read\n"
      "  2  verification incomplete: a metric could not be read after its retries,\n"
      "     a cluster could not be reached, or the command line was wrong";
  return out;
}

base::Result<engine::ParseOutcome> parseVerifyArgs(const std::vector<std::string>& args, int64_t now) {
  // A first pass with quarnelverify's own options only: it answers help and
  // version and finds what is not ours. The values are then read by the
  // migration's parser, so both programs read an option the same way.
  CLI::App app;
  app.allow_extras();
  app.set_help_flag("-h,--help");
  bool version = false;
  app.add_flag("--version", version);
  std::vector<std::string> values(std::size(kOptions));
  for (size_t i = 0; i < std::size(kOptions); ++i) app.add_option(kOptions[i].name, values[i]);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    engine::ParseOutcome help;
    help.help = true;
    return help;
  } catch (const CLI::ParseError& e) {
    return base::Fail(base::Error(e.what()));
  }
  if (version) {
    engine::ParseOutcome v;
    v.version = true;
    return v;
  }
  for (const std::string& extra : app.remaining()) {
    if (extra.size() < 2 || extra[0] != '-') continue;  // non-option arguments are ignored
    std::string_view name = extra;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (std::find(std::begin(kSharedOptions), std::end(kSharedOptions), name) != std::end(kSharedOptions)) continue;
    if (std::find(std::begin(kWriteOptions), std::end(kWriteOptions), name) != std::end(kWriteOptions)) {
      return base::Failf("flag `{}' is a migration option; quarnelverify writes nothing", name);
    }
    return base::Failf("unknown flag `{}'", name);
  }
  return engine::parseArgs(args, now);
}

}  // namespace verify
