#include "engine/opts.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <CLI/CLI.hpp>

#include "base/bytesize.h"
#include "drovelkit/rate_limit.h"
#include "engine/metrics.h"
#include "base/duration.h"

namespace engine {

namespace {

base::Result<int64_t> parseInt(const std::string& option, const std::string& value) {
  std::string_view s = value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || (!s.empty() && s[0] == '-' && s.size() == 1) || end != s.data() + s.size() ||
      ec == std::errc::invalid_argument) {
    return base::Failf("invalid argument for flag `{}' (expected int64): \"{}\" is not a decimal integer", option,
                       value);
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("invalid argument for flag `{}' (expected int64): \"{}\" is out of range", option, value);
  }
  return v;
}

// The raw texts as given; typed conversion is ours so integers are decimal only
// and durations follow our syntax.
struct RawOptions {
  std::optional<std::string> src, srcID, dest, destID, endTS, startTS, startMetric, numMetrics, metricLocators, timeout,
      procCount, procNum, concurrency, maxReplySize;
  std::optional<std::string> srcCAFile, srcCertFile, srcKeyFile, destCAFile, destCertFile, destKeyFile, maxWriteRate;
  std::optional<std::string> readAttempts, writeAttempts, readRetryWait, writeRetryWait, retryBackoff, maxRetryWait,
      checkpoint, report;
  std::optional<std::string> since, overlap, repeatUntil;
  std::optional<std::string> metricsListen, metricsPush, metricsJob, metricsPushInterval;
  std::optional<bool> progress;
  bool reuseConnections = false;
  bool dryRun = false;
  bool catchUp = false;
  bool version = false;
};

struct OptionSpec {
  const char* name;
  std::optional<std::string> RawOptions::*field;
  const char* help;
  bool required;
};

const OptionSpec kOptions[] = {
    {"--src", &RawOptions::src, "source cluster (required)", true},
    {"--src-id", &RawOptions::srcID, "source account ID (required)", true},
    {"--dest", &RawOptions::dest, "destination cluster (required)", true},
    {"--dest-id", &RawOptions::destID, "destination account ID (defaults to source)", false},
    {"--end-ts", &RawOptions::endTS, "end timestamp (defaults to now)", false},
    {"--start-ts", &RawOptions::startTS, "start timestamp (defaults to epoch)", false},
    {"--start-metric", &RawOptions::startMetric, "start at this metric in sorted order", false},
    {"--num-metrics", &RawOptions::numMetrics, "maximum number of metrics to migrate", false},
    {"--metric-locators", &RawOptions::metricLocators, "use JSON file instead of search request", false},
    {"--timeout", &RawOptions::timeout, "cluster request timeout (defaults to 1m)", false},
    // --dry-run sits here in the listing; it is a flag, added separately.
    {"--proc-count", &RawOptions::procCount, "number of processes running", false},
    {"--proc-num", &RawOptions::procNum, "zero indexed process number", false},
    {"--concurrency", &RawOptions::concurrency, "metrics in flight at once (defaults to 1)", false},
    {"--max-reply-size", &RawOptions::maxReplySize,
     "largest reply accepted from a node, after decompression (defaults to 1GiB; units B, kB, MB, GB, KiB, MiB, GiB)",
     false},
};

// Connection settings, listed after the process split.
const OptionSpec kConnectionOptions[] = {
    {"--src-ca-file", &RawOptions::srcCAFile, "PEM file of the CAs trusted for the source (defaults to the system's)",
     false},
    {"--src-cert-file", &RawOptions::srcCertFile, "PEM client certificate for the source", false},
    {"--src-key-file", &RawOptions::srcKeyFile, "PEM private key of the source client certificate", false},
    {"--dest-ca-file", &RawOptions::destCAFile,
     "PEM file of the CAs trusted for the destination (defaults to the system's)", false},
    {"--dest-cert-file", &RawOptions::destCertFile, "PEM client certificate for the destination", false},
    {"--dest-key-file", &RawOptions::destKeyFile, "PEM private key of the destination client certificate", false},
    {"--max-write-rate", &RawOptions::maxWriteRate,
     "bytes per second sent to the destination, e.g. 50MB (defaults to 0, no limit)", false},
    {"--read-attempts", &RawOptions::readAttempts, "tries of every read before the run fails (defaults to 10)", false},
    {"--write-attempts", &RawOptions::writeAttempts, "tries of every write before the run fails (defaults to 25)",
     false},
    {"--read-retry-wait", &RawOptions::readRetryWait, "pause after a failed read (defaults to 3s)", false},
    {"--write-retry-wait", &RawOptions::writeRetryWait, "pause after a failed write (defaults to 10s)", false},
    {"--retry-backoff", &RawOptions::retryBackoff,
     "factor each further pause grows by (defaults to 1: constant pauses)", false},
    {"--max-retry-wait", &RawOptions::maxRetryWait, "longest pause between tries (defaults to 0: no bound)", false},
    {"--checkpoint", &RawOptions::checkpoint,
     "file recording the last completed metric; an existing one resumes the run", false},
    {"--report", &RawOptions::report, "JSON Lines file the run appends a record of each metric and its summary to",
     false},
    {"--since", &RawOptions::since, "catch-up pass: copy only what is newer than this timestamp less the overlap",
     false},
    {"--overlap", &RawOptions::overlap, "how far before its start a catch-up pass copies again (defaults to 5m)",
     false},
    // --catch-up sits here in the listing; it is a flag, added separately.
    {"--repeat-until", &RawOptions::repeatUntil, "with --catch-up: passes back to back until one takes less than this",
     false},
    {"--metrics-listen", &RawOptions::metricsListen,
     "serve Prometheus metrics on /metrics at [HOST]:PORT while the run lasts (only a port: 127.0.0.1)", false},
    {"--metrics-push", &RawOptions::metricsPush,
     "push Prometheus metrics to the Pushgateway at this http(s) URL, at an interval and at the end", false},
    {"--metrics-job", &RawOptions::metricsJob, "job label of the pushed metrics (defaults to the program's name)",
     false},
    {"--metrics-push-interval", &RawOptions::metricsPushInterval,
     "pause between pushes (defaults to 15s; 0: only at the end)", false},
};

constexpr const char* kAppGroup = "Application Options";
constexpr const char* kHelpGroup = "Help Options";

class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return "Usage:\n  " + name + " [OPTIONS]\n";
  }
  // Application options first, then the help option.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out = make_usage(app, name);
    for (const char* group : {kAppGroup, kHelpGroup}) {
      auto options = app->get_options([&](const CLI::Option* o) { return o->get_group() == group; });
      if (options.empty()) continue;
      std::string text = make_group(group, false, options);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      size_t first = text.find_first_not_of('\n');
      out += "\n" + text.substr(first == std::string::npos ? text.size() : first) + "\n";
    }
    out +=
        "\nExit statuses:\n"
        "  0  every metric of this process's share was migrated\n"
        "  1  an error (bad options, a cluster not reached, a metric not copied); see standard error\n"
        "  2  every metric was read and written, but destination nodes that were down at start (or\n"
        "     whose topology address could not be used) did not get their rollup copies: the\n"
        "     WARNING lines after the summary name them; migrate again when they are back\n"
        "  130  stopped by SIGINT, 143 by SIGTERM: the metric in progress was finished (or, when its\n"
        "     write waited for --max-write-rate, left to be copied again) and standard error says how\n"
        "     to continue; a second signal ends the run at once\n";
    return out;
  }
};

void buildApp(CLI::App& app, RawOptions& raw, std::string_view program) {
  app.name(std::string(program));
  app.formatter(std::make_shared<Formatter>());
  app.allow_extras();
  app.set_help_flag("-h,--help", "Show this help message")->group(kHelpGroup);
  app.add_flag("--version", raw.version, "Show the version and the libraries in use")->group(kHelpGroup);
  for (const OptionSpec& spec : kOptions) {
    if (std::string_view(spec.name) == "--proc-count") {
      app.add_flag("--dry-run", raw.dryRun, "read and process metric data without writing")->group(kAppGroup);
    }
    std::string typeName =
        std::string_view(spec.name) == "--timeout"          ? "duration"
        : std::string_view(spec.name) == "--max-reply-size" ? "size"
        : (std::string_view(spec.name) == "--src" || std::string_view(spec.name) == "--dest" ||
           std::string_view(spec.name) == "--start-metric" || std::string_view(spec.name) == "--metric-locators")
            ? "string"
            : "int";
    app.add_option(spec.name, raw.*(spec.field), spec.help)->group(kAppGroup)->type_name(typeName);
  }
  for (const OptionSpec& spec : kConnectionOptions) {
    const std::string_view n = spec.name;
    if (n == "--repeat-until") {
      app.add_flag("--catch-up", raw.catchUp, "catch-up pass from where the --checkpoint's last finished pass ended")
          ->group(kAppGroup);
    }
    const char* typeName =
        n == "--max-write-rate"                                                                           ? "rate"
        : (n == "--read-attempts" || n == "--write-attempts" || n == "--since")                           ? "int"
        : n == "--retry-backoff"                                                                          ? "factor"
        : (n.ends_with("-wait") || n.ends_with("-interval") || n == "--overlap" || n == "--repeat-until") ? "duration"
        : n == "--metrics-listen"                                                                         ? "address"
        : n == "--metrics-push"                                                                           ? "url"
        : n == "--metrics-job"                                                                            ? "string"
                                                                                                          : "file";
    app.add_option(spec.name, raw.*(spec.field), spec.help)->group(kAppGroup)->type_name(typeName);
  }
  app.add_flag("--reuse-connections", raw.reuseConnections,
               "keep connections to each node and use them for later requests (defaults to a new connection per "
               "request)")
      ->group(kAppGroup);
  app.add_flag("--progress", raw.progress,
               "status line on standard error (defaults to on when it is a terminal; --progress=false: off)")
      ->group(kAppGroup);
}

}  // namespace

std::string usageText(std::string_view program) {
  CLI::App app;
  RawOptions raw;
  buildApp(app, raw, program);
  std::string usage = app.help();
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  return usage;
}

namespace {

bool isBoolWord(std::string_view v) {
  for (std::string_view w : {"true", "false", "yes", "no", "on", "off", "1", "0"}) {
    if (v == w) return true;
  }
  return false;
}

// Before the parser sees them: an option that takes a value must get one,
// and never the option after it (which then would be lost, or name a file);
// a flag's value may follow after a space as after `='. Messages are in the
// style of the others.
base::Result<std::vector<std::string>> checkValues(const CLI::App& app, const std::vector<std::string>& args) {
  auto isFlag = [](std::string_view name) {
    return name == "--dry-run" || name == "--progress" || name == "--reuse-connections" || name == "--catch-up";
  };
  auto isOption = [&](std::string_view arg) {
    return arg.size() > 2 && arg.starts_with("--") &&
           app.get_option_no_throw(std::string(arg.substr(0, arg.find('=')))) != nullptr;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (!isOption(a) || a == "--help" || a == "--version") {
      out.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (isFlag(name)) {
      if (eq != std::string::npos && !isBoolWord(a.substr(eq + 1))) {
        return base::Failf("invalid argument for flag `{}' (expected true or false): {}", name, a.substr(eq + 1));
      }
      if (eq == std::string::npos && i + 1 < args.size() && isBoolWord(args[i + 1])) {
        out.push_back(a + "=" + args[++i]);
      } else {
        out.push_back(a);
      }
      continue;
    }
    out.push_back(a);
    if (eq != std::string::npos) continue;
    if (i + 1 >= args.size()) return base::Failf("expected argument for flag `{}'", name);
    if (isOption(args[i + 1])) {
      return base::Failf(
          "expected argument for flag `{}', found the flag `{}' (a value that starts with -- is "
          "given as {}=VALUE)",
          name, args[i + 1], name);
    }
    out.push_back(args[++i]);
  }
  return out;
}

// Runs the parser over args: fills raw, or answers help and version. Errors
// carry the parser's own message.
base::Result<std::optional<ParseOutcome>> runParser(CLI::App& app, const RawOptions& raw,
                                                    const std::vector<std::string>& args, std::string_view program) {
  auto checked = checkValues(app, args);
  if (!checked) return base::Fail(checked.error());
  try {
    std::vector<std::string> reversed(checked->rbegin(), checked->rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome help;
    help.help = true;
    help.usage = usageText(program);
    return help;
  } catch (const CLI::ParseError& e) {
    return base::Fail(base::Error(e.what()));
  }
  if (raw.version) {
    ParseOutcome v;
    v.version = true;
    return v;
  }
  return std::optional<ParseOutcome>();
}

// Unknown options, then every missing required option, named in one message.
// Non-option arguments are ignored.
base::Result<> checkGiven(const CLI::App& app, const RawOptions& raw) {
  for (const std::string& extra : app.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') {
      std::string_view name = extra;
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      return base::Failf("unknown flag `{}'", name.substr(0, name.find('=')));
    }
  }
  std::vector<std::string> missing;
  for (const OptionSpec& spec : kOptions) {
    if (spec.required && !(raw.*(spec.field)).has_value()) missing.emplace_back(spec.name);
  }
  if (missing.empty()) return {};
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += (i + 1 == missing.size()) ? " and " : ", ";
    names += "`" + missing[i] + "'";
  }
  return base::Failf("the required flag{} {} {} not specified", missing.size() > 1 ? "s" : "", names,
                     missing.size() > 1 ? "were" : "was");
}

// Records carry 32-bit account IDs: a wider value would land in another
// account, so it is refused as given.
constexpr int64_t kMaxAccountID = 4294967295;

// The clusters, the accounts and every integer option.
base::Result<> readTargets(const RawOptions& raw, Options& o) {
  o.Source = *raw.src;
  o.Dest = *raw.dest;
  auto id = parseInt("--src-id", *raw.srcID);
  if (!id) return base::Fail(id.error());
  o.SourceAccount = *id;
  if (o.SourceAccount < 0 || o.SourceAccount > kMaxAccountID) {
    return base::Failf("invalid source account ID: {}", o.SourceAccount);
  }
  for (auto [name, text, field] :
       {std::tuple{"--dest-id", &raw.destID, &o.DestAccount}, std::tuple{"--end-ts", &raw.endTS, &o.EndTimestamp},
        std::tuple{"--start-ts", &raw.startTS, &o.StartTimestamp},
        std::tuple{"--num-metrics", &raw.numMetrics, &o.NumMetrics},
        std::tuple{"--proc-count", &raw.procCount, &o.ProcessCount},
        std::tuple{"--proc-num", &raw.procNum, &o.ProcessNum},
        std::tuple{"--concurrency", &raw.concurrency, &o.Concurrency}}) {
    if (!*text) continue;
    auto v = parseInt(name, **text);
    if (!v) return base::Fail(v.error());
    *field = *v;
  }
  if (o.Concurrency && *o.Concurrency < 1) return base::Failf("invalid concurrency: {}", *o.Concurrency);
  if (o.DestAccount && (*o.DestAccount < 0 || *o.DestAccount > kMaxAccountID)) {
    return base::Failf("invalid destination account ID: {}", *o.DestAccount);
  }
  if (raw.startMetric) o.StartMetric = *raw.startMetric;
  if (raw.metricLocators) o.MetricLocators = *raw.metricLocators;
  o.DryRun = raw.dryRun;
  o.ReuseConnections = raw.reuseConnections;
  return {};
}

// How the clusters are reached: reply bound, time-out, TLS files, write rate.
base::Result<> readConnection(const RawOptions& raw, Options& o) {
  if (raw.maxReplySize) {
    auto size = base::ParseByteSize(*raw.maxReplySize);
    if (!size) {
      return base::Failf("invalid argument for flag `--max-reply-size' (expected size): {}", size.error().message());
    }
    o.MaxReplySize = *size;
  }
  if (raw.timeout) {
    auto d = base::parseDuration(*raw.timeout);
    if (!d) {
      return base::Failf("invalid argument for flag `--timeout' (expected duration): {}", d.error().message());
    }
    o.Timeout = *d;
  }
  for (auto [text, field] :
       {std::pair{&raw.srcCAFile, &o.SourceCAFile}, std::pair{&raw.srcCertFile, &o.SourceCertFile},
        std::pair{&raw.srcKeyFile, &o.SourceKeyFile}, std::pair{&raw.destCAFile, &o.DestCAFile},
        std::pair{&raw.destCertFile, &o.DestCertFile}, std::pair{&raw.destKeyFile, &o.DestKeyFile}}) {
    if (*text) *field = **text;
  }
  if (raw.maxWriteRate) {
    auto rate = drovelkit::ParseByteRate(*raw.maxWriteRate);
    if (!rate)
      return base::Failf("invalid argument for flag `--max-write-rate' (expected rate): {}", rate.error().message());
    o.MaxWriteRate = *rate;
  }
  return {};
}

// The attempts and pauses of the read and write loops.
base::Result<> readRetries(const RawOptions& raw, RetrySettings& r) {
  for (auto [name, text, field] : {std::tuple{"--read-attempts", &raw.readAttempts, &r.read.attempts},
                                   std::tuple{"--write-attempts", &raw.writeAttempts, &r.write.attempts}}) {
    if (!*text) continue;
    auto v = parseInt(name, **text);
    if (!v) return base::Fail(v.error());
    if (*v < 1 || *v > 1'000'000)
      return base::Failf("invalid argument for flag `{}': {} (expected 1 to 1000000)", name, *v);
    *field = static_cast<int>(*v);
  }
  for (auto [name, text, field] : {std::tuple{"--read-retry-wait", &raw.readRetryWait, &r.read.wait},
                                   std::tuple{"--write-retry-wait", &raw.writeRetryWait, &r.write.wait},
                                   std::tuple{"--max-retry-wait", &raw.maxRetryWait, &r.maxWait}}) {
    if (!*text) continue;
    auto d = base::parseDuration(**text);
    if (!d) return base::Failf("invalid argument for flag `{}' (expected duration): {}", name, d.error().message());
    if (*d < 0) return base::Failf("invalid argument for flag `{}': negative duration {}", name, **text);
    *field = std::chrono::nanoseconds(*d);
  }
  if (raw.retryBackoff) {
    double f = 0;
    const std::string& t = *raw.retryBackoff;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !(f >= 1.0 && f <= 100.0)) {
      return base::Failf("invalid argument for flag `--retry-backoff': \"{}\" (expected a number from 1 to 100)", t);
    }
    r.backoff = f;
  }
  return {};
}

// The catch-up pass: where it starts, how far it reads again, how passes
// repeat. What needs the clusters or the checkpoint is checked by the driver.
base::Result<> readCatchUp(const RawOptions& raw, Options& o, int64_t now) {
  if (raw.since) {
    auto v = parseInt("--since", *raw.since);
    if (!v) return base::Fail(v.error());
    if (*v <= 0)
      return base::Failf("invalid argument for flag `--since': {} (expected a timestamp after the epoch)", *v);
    if (*v > now) return base::Failf("invalid argument for flag `--since': {} is in the future (now is {})", *v, now);
    o.Since = *v;
  }
  for (auto [name, text, field] : {std::tuple{"--overlap", &raw.overlap, &o.Overlap}}) {
    if (!*text) continue;
    auto d = base::parseDuration(**text);
    if (!d) return base::Failf("invalid argument for flag `{}' (expected duration): {}", name, d.error().message());
    if (*d < 0) return base::Failf("invalid argument for flag `{}': negative duration {}", name, **text);
    *field = *d;
  }
  if (raw.repeatUntil) {
    auto d = base::parseDuration(*raw.repeatUntil);
    if (!d) {
      return base::Failf("invalid argument for flag `--repeat-until' (expected duration): {}", d.error().message());
    }
    if (*d <= 0)
      return base::Failf("invalid argument for flag `--repeat-until': {} (expected a positive duration)",
                         *raw.repeatUntil);
    o.RepeatUntil = *d;
  }
  o.CatchUp = raw.catchUp;
  if (o.CatchUp && o.Since) {
    return base::Failf(
        "--catch-up and --since exclude each other: --catch-up starts where the checkpoint's last pass ended");
  }
  if (o.CatchUp && !raw.checkpoint) return base::Failf("--catch-up requires --checkpoint");
  if (o.Since && raw.checkpoint) {
    return base::Failf(
        "--since does not go with --checkpoint: use --catch-up, which starts where the checkpoint's last "
        "pass ended");
  }
  if (o.RepeatUntil && !o.CatchUp) return base::Failf("--repeat-until requires --catch-up");
  if (raw.overlap && !o.CatchUp && !o.Since) return base::Failf("--overlap requires --since or --catch-up");
  if (o.CatchUp && raw.endTS) {
    return base::Failf("--catch-up does not take --end-ts: each pass ends at the time it starts");
  }
  return {};
}

// Where the run's metrics go. Addresses and URLs are checked here; binding
// the address is the run's first step.
base::Result<> readMetrics(const RawOptions& raw, Options& o) {
  if (raw.metricsListen) {
    auto address = metricsListenAddress(*raw.metricsListen);
    if (!address) return base::Fail(address.error());
    o.MetricsListen = *address;
  }
  if (raw.metricsPush) {
    auto url = metricsPushURL(*raw.metricsPush);
    if (!url) return base::Fail(url.error());
    o.MetricsPush = *url;
  }
  for (auto [name, given] : {std::pair{"--metrics-job", raw.metricsJob.has_value()},
                             std::pair{"--metrics-push-interval", raw.metricsPushInterval.has_value()}}) {
    if (given && !raw.metricsPush) return base::Failf("{} requires --metrics-push", name);
  }
  if (raw.metricsJob) {
    if (raw.metricsJob->empty()) return base::Failf("invalid argument for flag `--metrics-job': empty job name");
    o.MetricsJob = *raw.metricsJob;
  }
  if (raw.metricsPushInterval) {
    auto d = base::parseDuration(*raw.metricsPushInterval);
    if (!d) {
      return base::Failf("invalid argument for flag `--metrics-push-interval' (expected duration): {}",
                         d.error().message());
    }
    if (*d < 0)
      return base::Failf("invalid argument for flag `--metrics-push-interval': negative duration {}",
                         *raw.metricsPushInterval);
    o.MetricsPushInterval = std::chrono::nanoseconds(*d);
  }
  return {};
}

// The defaults that depend on other options or on the clock, then the
// process split.
base::Result<> fillDefaults(Options& o, int64_t now) {
  o.EndTimestampGiven = o.EndTimestamp.has_value();
  if (!o.DestAccount) o.DestAccount = o.SourceAccount;
  if (!o.EndTimestamp) o.EndTimestamp = now;
  if (!o.StartTimestamp) o.StartTimestamp = 1;
  if (o.Timeout == 0) o.Timeout = std::chrono::nanoseconds(std::chrono::minutes(1)).count();

  if (o.ProcessCount && !o.ProcessNum) return base::Failf("--proc-count requires --proc-num");
  if (o.ProcessNum && !o.ProcessCount) return base::Failf("--proc-num requires --proc-count");
  if (!o.ProcessCount && !o.ProcessNum) {
    o.ProcessCount = 1;
    o.ProcessNum = 0;
  }
  if (*o.ProcessCount <= 0) return base::Failf("invalid process count: {}", *o.ProcessCount);
  if (*o.ProcessNum < 0 || *o.ProcessNum > *o.ProcessCount - 1) {
    std::string range = *o.ProcessCount <= 1 ? "0" : fmt::format("[0-{}]", *o.ProcessCount - 1);
    return base::Failf("invalid process number: {}, expected: {}", *o.ProcessNum, range);
  }
  return {};
}

}  // namespace

base::Result<ParseOutcome> parseArgs(const std::vector<std::string>& args, int64_t now, std::string_view program) {
  CLI::App app;
  RawOptions raw;
  buildApp(app, raw, program);
  auto early = runParser(app, raw, args, program);
  if (!early) return base::Fail(early.error());
  if (*early) return std::move(**early);
  if (auto r = checkGiven(app, raw); !r) return base::Fail(r.error());

  ParseOutcome out;
  Options& o = out.options;
  if (auto r = readTargets(raw, o); !r) return base::Fail(r.error());
  if (auto r = readConnection(raw, o); !r) return base::Fail(r.error());
  if (auto r = readRetries(raw, o.Retries); !r) return base::Fail(r.error());
  if (app.get_option("--progress")->count() > 0) o.Progress = raw.progress.value_or(true);
  if (raw.checkpoint) {
    if (raw.checkpoint->empty()) return base::Failf("invalid argument for flag `--checkpoint': empty file name");
    o.Checkpoint = *raw.checkpoint;
  }
  if (raw.report) {
    if (raw.report->empty()) return base::Failf("invalid argument for flag `--report': empty file name");
    o.Report = *raw.report;
  }
  if (auto r = readCatchUp(raw, o, now); !r) return base::Fail(r.error());
  if (auto r = readMetrics(raw, o); !r) return base::Fail(r.error());
  if (auto r = fillDefaults(o, now); !r) return base::Fail(r.error());
  // The pass covers [Since - Overlap, end]: a start after the end, or an
  // overlap reaching back before the window's start, is a mistaken command line.
  if (o.Since) {
    if (*o.Since > *o.EndTimestamp) {
      return base::Failf("--since {} is after the end of the window (--end-ts {})", *o.Since, *o.EndTimestamp);
    }
    if (*o.Since < *o.StartTimestamp) {
      return base::Failf("--since {} is before the start of the migrated window (--start-ts {})", *o.Since,
                         *o.StartTimestamp);
    }
    if (o.Overlap / 1'000'000'000 > *o.Since - *o.StartTimestamp) {
      return base::Failf(
          "--overlap {}s reaches before the start of the migrated window: --since {} less the overlap "
          "is before --start-ts {}",
          o.Overlap / 1'000'000'000, *o.Since, *o.StartTimestamp);
    }
  }
  return out;
}

std::string programName(const char* argv0) {
  if (argv0 == nullptr) return "quarnelmigrate";
  std::string_view p = argv0;
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace engine
