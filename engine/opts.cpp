/*
 * Turns a command line into an Options value, or into the message that refuses it. parseArgs
 * registers every declared option with a CLI11 parser, after checkValues has gone over the
 * arguments, and the parser stores the raw texts in RawOptions. checkGiven then refuses unknown,
 * foreign and missing options, and the read functions convert the texts group by group into
 * Options. The order matters: fillDefaults runs after the readers, which need to see what was left
 * unset, and the checks of --since against the window run last, on the filled timestamps. The
 * first failure ends the work and is the only one reported.
 */
#include "engine/opts.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <CLI/CLI.hpp>

#include "base/bytesize.h"
#include "drovelkit/rate_limit.h"
#include "engine/limiter.h"
#include "engine/metrics.h"
#include "engine/options.h"
#include "base/duration.h"

namespace engine {

namespace {

base::Result<int64_t> parseInt(const std::string& option, const std::string& value) {
  std::string_view s = value;
  // from_chars does not accept a leading plus sign, so "+5" is read as "5".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character that is not a digit, so the end must be reached: "12x"
  // stops at x and "0x10" stops after the 0, and both are refused. A leading zero changes nothing:
  // "010" is ten.
  if (s.empty() || (!s.empty() && s[0] == '-' && s.size() == 1) || end != s.data() + s.size() ||
      ec == std::errc::invalid_argument) {
    return base::Failf("invalid argument for flag `{}' (expected int64): \"{}\" is not a decimal integer", option,
                       value);
  }
  // On overflow from_chars still consumes all the digits, so a number that is merely too large
  // passes the check above and gets this message instead.
  if (ec == std::errc::result_out_of_range) {
    return base::Failf("invalid argument for flag `{}' (expected int64): \"{}\" is out of range", option, value);
  }
  return v;
}

// The raw texts as given, one per declared option, in the table's order;
// typed conversion is ours so integers are decimal only and durations follow
// our syntax.
class RawOptions {
 public:
  // The three vectors run parallel to the option table and get their full size here. buildApp
  // hands the parser references to their elements, so they must not be resized afterwards.
  RawOptions() : values_(OptionTable().size()), flags_(OptionTable().size()), given_(OptionTable().size()) {}

  std::optional<std::string>& Value(size_t i) { return values_[i]; }
  std::optional<bool>& Flag(size_t i) { return flags_[i]; }

  // The text given for an option that takes a value; none when not given.
  const std::optional<std::string>& Get(std::string_view name) const { return values_[IndexOf(name)]; }
  // A flag: false when not given, true when given alone, else its value.
  bool IsSet(std::string_view name) const { return flags_[IndexOf(name)].value_or(false); }
  // Differs from IsSet for a flag that was turned off: `--progress=false' is given but not set.
  bool Given(std::string_view name) const { return given_[IndexOf(name)]; }
  // What the parser saw: a flag's storage holds false also when it was not
  // given.
  void NoteGiven(const CLI::App& app) {
    const auto table = OptionTable();
    // Looks up each table name in the parser, so buildApp must have registered them all; count()
    // is how often the option appeared.
    for (size_t i = 0; i < table.size(); ++i) given_[i] = app.get_option(std::string(table[i].name))->count() > 0;
  }

  // Not in the option table, so the parser is bound to this member directly.
  bool version = false;

 private:
  // The position follows from where the declaration lies in the table, so the name must be a
  // declared one; for another name the subtraction has no meaning.
  static size_t IndexOf(std::string_view name) {
    const OptionDecl* decl = FindOption(name);
    return static_cast<size_t>(decl - OptionTable().data());
  }

  // Only options that take a value fill their entry here, and only flags fill theirs in flags_;
  // the entry at the same index in the other vector stays unset.
  std::vector<std::optional<std::string>> values_;
  std::vector<std::optional<bool>> flags_;
  // All false until NoteGiven has run, which happens after a successful parse.
  std::vector<bool> given_;
};

// Registers the options of both programs whichever is running, so that one belonging to the other
// program is recognised and checkGiven can name it in its own message. Required options are not
// declared as such to the parser either: checkGiven reports all the missing ones together. raw
// must outlive the parse, which writes into it.
void buildApp(CLI::App& app, RawOptions& raw, std::string_view program) {
  app.name(std::string(program));
  // Unknown arguments are then collected in app.remaining(), where checkGiven finds them, instead
  // of ending the parse with an error.
  app.allow_extras();
  app.set_help_flag("-h,--help", "Show this help message");
  app.add_flag("--version", raw.version, "Show the version and the libraries in use");
  const auto table = OptionTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionDecl& decl = table[i];
    if (decl.kind == ValueKind::Flag) {
      app.add_flag(std::string(decl.name), raw.Flag(i), std::string(decl.help));
    } else {
      app.add_option(std::string(decl.name), raw.Value(i), std::string(decl.help));
    }
  }
}

}  // namespace

namespace {

// The comparison is exact, so "TRUE" or "Yes" is not a boolean word.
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
    const OptionDecl* decl = FindOption(name);
    return decl != nullptr && decl->kind == ValueKind::Flag;
  };
  // Asks the parser rather than the table, so --help and --version count as options too. The part
  // from '=' on is cut first: `--src=x' is looked up as `--src'. The size test keeps a bare "--"
  // out.
  auto isOption = [&](std::string_view arg) {
    return arg.size() > 2 && arg.starts_with("--") &&
           app.get_option_no_throw(std::string(arg.substr(0, arg.find('=')))) != nullptr;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything from "--" on is copied unexamined, the marker included, so that the parser sees
    // it as well.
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
      // `--dry-run no' is joined into `--dry-run=no'; left apart, the parser would set the flag
      // and take "no" for a stray argument. A following word that is not a boolean stays an
      // argument of its own.
      if (eq == std::string::npos && i + 1 < args.size() && isBoolWord(args[i + 1])) {
        out.push_back(a + "=" + args[++i]);
      } else {
        out.push_back(a);
      }
      continue;
    }
    out.push_back(a);
    // With `--src=x' the value is already attached, so the next argument is looked at on its own.
    if (eq != std::string::npos) continue;
    if (i + 1 >= args.size()) return base::Failf("expected argument for flag `{}'", name);
    // In `--src --dest URL' the source has no value; the error says so before --dest can be
    // swallowed as one.
    if (isOption(args[i + 1])) {
      return base::Failf(
          "expected argument for flag `{}', found the flag `{}' (a value that starts with -- is "
          "given as {}=VALUE)",
          name, args[i + 1], name);
    }
    // Advancing i here takes the value along with its option, so the loop does not examine it
    // again.
    out.push_back(args[++i]);
  }
  return out;
}

// Runs the parser over args: fills raw, or answers help and version. Errors
// carry the parser's own message.
base::Result<std::optional<ParseOutcome>> runParser(CLI::App& app, RawOptions& raw,
                                                    const std::vector<std::string>& args, const ProgramText& text) {
  auto checked = checkValues(app, args);
  if (!checked) return base::Fail(checked.error());
  try {
    // CLI11's parse of a vector takes the arguments from its back, so they have to be handed over
    // in reverse order.
    std::vector<std::string> reversed(checked->rbegin(), checked->rend());
    app.parse(reversed);
    // Must follow parse: the counts it reads are those of this command line.
    raw.NoteGiven(app);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome help;
    help.help = true;
    help.usage = UsageText(text);
    return help;
  } catch (const CLI::ParseError& e) {
    return base::Fail(base::Error(e.what()));
  }
  // Seen only once the whole line has parsed, but before checkGiven runs, so --version works
  // without the required options.
  if (raw.version) {
    ParseOutcome v;
    v.version = true;
    return v;
  }
  // An empty optional tells parseArgs to go on: neither help nor version was asked for.
  return std::optional<ParseOutcome>();
}

// Unknown options, options of the other program, then every missing
// required option, named in one message. Non-option arguments are ignored.
base::Result<> checkGiven(const CLI::App& app, const RawOptions& raw, Program program) {
  for (const std::string& extra : app.remaining()) {
    // A lone "-" counts as a plain argument and is ignored. `--no-such=3' is reported as
    // `no-such', without dashes and value.
    if (extra.size() > 1 && extra[0] == '-') {
      std::string_view name = extra;
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      return base::Failf("unknown flag `{}'", name.substr(0, name.find('=')));
    }
  }
  for (const OptionDecl& decl : OptionTable()) {
    // Works on what was given, not on the value: a foreign flag is refused even as
    // `--dry-run=false'.
    if (decl.TakenBy(program) || !raw.Given(decl.name)) continue;
    std::string_view name = decl.name.substr(2);
    if (decl.shapesWrites) return base::Failf("flag `{}' is a migration option; quarnelverify writes nothing", name);
    return base::Failf("unknown flag `{}'", name);
  }
  std::vector<std::string> missing;
  for (const OptionDecl& decl : OptionTable()) {
    // The program is not looked at here, so an option marked required has to be taken by both
    // programs; otherwise one of them would demand an option it refuses.
    if (decl.required && !raw.Given(decl.name)) missing.emplace_back(decl.name);
  }
  if (missing.empty()) return {};
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Joins the names as a sentence would: two become "a and b", three become "a, b and c".
    if (i > 0) names += (i + 1 == missing.size()) ? " and " : ", ";
    names += "`" + missing[i] + "'";
  }
  return base::Failf("the required flag{} {} {} not specified", missing.size() > 1 ? "s" : "", names,
                     missing.size() > 1 ? "were" : "was");
}

// Records carry 32-bit account IDs: a wider value would land in another
// account, so it is refused as given.
constexpr int64_t kMaxAccountID = 4294967295;

// The ceiling of --concurrency auto, which is also the worker threads the
// run starts: refused without auto, 0 or above the thread bound.
base::Result<> readMaxConcurrency(const RawOptions& raw, Options& o) {
  // Runs after --concurrency has been read, since ConcurrencyAuto decides both branches. With
  // auto, Concurrency is set on every successful return, either to the default ceiling or to the
  // one given.
  const std::optional<std::string>& text = raw.Get("--max-concurrency");
  if (!text) {
    if (o.ConcurrencyAuto) o.Concurrency = kDefaultMaxConcurrency;
    return {};
  }
  if (!o.ConcurrencyAuto) return base::Failf("--max-concurrency is the ceiling of --concurrency auto, not given");
  auto v = parseInt("--max-concurrency", *text);
  if (!v) return base::Fail(v.error());
  if (*v < 1 || *v > kMaxConcurrency) {
    return base::Failf("invalid --max-concurrency: {} (from 1 to {}, the threads a run may start)", *v,
                       kMaxConcurrency);
  }
  o.Concurrency = *v;
  return {};
}

// The clusters, the accounts and every integer option.
base::Result<> readTargets(const RawOptions& raw, Options& o) {
  // These texts are dereferenced without a test, as is --src-id below. That rests on checkGiven
  // having run first and on all three being marked required in the option table.
  o.Source = *raw.Get("--src");
  o.Dest = *raw.Get("--dest");
  auto id = parseInt("--src-id", *raw.Get("--src-id"));
  if (!id) return base::Fail(id.error());
  o.SourceAccount = *id;
  if (o.SourceAccount < 0 || o.SourceAccount > kMaxAccountID) {
    return base::Failf("invalid source account ID: {}", o.SourceAccount);
  }
  // One path for all optional integers: each tuple holds the name for messages, the text as given
  // and the field to fill.
  for (auto [name, text, field] : {std::tuple{"--dest-id", &raw.Get("--dest-id"), &o.DestAccount},
                                   std::tuple{"--end-ts", &raw.Get("--end-ts"), &o.EndTimestamp},
                                   std::tuple{"--start-ts", &raw.Get("--start-ts"), &o.StartTimestamp},
                                   std::tuple{"--num-metrics", &raw.Get("--num-metrics"), &o.NumMetrics},
                                   std::tuple{"--proc-count", &raw.Get("--proc-count"), &o.ProcessCount},
                                   std::tuple{"--proc-num", &raw.Get("--proc-num"), &o.ProcessNum},
                                   std::tuple{"--concurrency", &raw.Get("--concurrency"), &o.Concurrency}}) {
    // The field stays unset, which is how fillDefaults and the later checks tell an absent option
    // from a given one.
    if (!*text) continue;
    // Concurrency stays unset for now, so the lower bound below is skipped and readMaxConcurrency
    // supplies the number.
    if (std::string_view(name) == "--concurrency" && **text == "auto") {
      o.ConcurrencyAuto = true;
      continue;
    }
    auto v = parseInt(name, **text);
    if (!v) return base::Fail(v.error());
    *field = *v;
  }
  if (o.Concurrency && *o.Concurrency < 1) return base::Failf("invalid concurrency: {}", *o.Concurrency);
  if (auto r = readMaxConcurrency(raw, o); !r) return r;
  // Checked only when given; otherwise fillDefaults copies the source account, which has passed
  // the same range check.
  if (o.DestAccount && (*o.DestAccount < 0 || *o.DestAccount > kMaxAccountID)) {
    return base::Failf("invalid destination account ID: {}", *o.DestAccount);
  }
  if (raw.Get("--start-metric")) o.StartMetric = *raw.Get("--start-metric");
  if (raw.Get("--metric-locators")) o.MetricLocators = *raw.Get("--metric-locators");
  o.DryRun = raw.IsSet("--dry-run");
  o.ReuseConnections = raw.IsSet("--reuse-connections");
  return {};
}

// How the clusters are reached: reply bound, time-out, TLS files, write rate.
base::Result<> readConnection(const RawOptions& raw, Options& o) {
  if (raw.Get("--max-reply-size")) {
    auto size = base::ParseByteSize(*raw.Get("--max-reply-size"));
    if (!size) {
      return base::Failf("invalid argument for flag `--max-reply-size' (expected size): {}", size.error().message());
    }
    o.MaxReplySize = *size;
  }
  if (raw.Get("--timeout")) {
    auto d = base::parseDuration(*raw.Get("--timeout"));
    if (!d) {
      return base::Failf("invalid argument for flag `--timeout' (expected duration): {}", d.error().message());
    }
    // An explicit 0 has the same effect as leaving the option out: fillDefaults turns both into
    // one minute.
    o.Timeout = *d;
  }
  for (auto [text, field] :
       {std::pair{&raw.Get("--src-ca-file"), &o.SourceCAFile},
        std::pair{&raw.Get("--src-cert-file"), &o.SourceCertFile},
        std::pair{&raw.Get("--src-key-file"), &o.SourceKeyFile}, std::pair{&raw.Get("--dest-ca-file"), &o.DestCAFile},
        std::pair{&raw.Get("--dest-cert-file"), &o.DestCertFile},
        std::pair{&raw.Get("--dest-key-file"), &o.DestKeyFile}}) {
    // The path is taken as given; whether the file exists or can be read is not looked at here.
    if (*text) *field = **text;
  }
  if (raw.Get("--max-write-rate")) {
    auto rate = drovelkit::ParseByteRate(*raw.Get("--max-write-rate"));
    if (!rate)
      return base::Failf("invalid argument for flag `--max-write-rate' (expected rate): {}", rate.error().message());
    o.MaxWriteRate = *rate;
  }
  return {};
}

// The attempts and pauses of the read and write loops.
base::Result<> readRetries(const RawOptions& raw, RetrySettings& r) {
  for (auto [name, text, field] : {std::tuple{"--read-attempts", &raw.Get("--read-attempts"), &r.read.attempts},
                                   std::tuple{"--write-attempts", &raw.Get("--write-attempts"), &r.write.attempts}}) {
    if (!*text) continue;
    auto v = parseInt(name, **text);
    if (!v) return base::Fail(v.error());
    // The upper bound also keeps the value well inside int, so the cast below loses nothing.
    if (*v < 1 || *v > 1'000'000)
      return base::Failf("invalid argument for flag `{}': {} (expected 1 to 1000000)", name, *v);
    *field = static_cast<int>(*v);
  }
  for (auto [name, text, field] : {std::tuple{"--read-retry-wait", &raw.Get("--read-retry-wait"), &r.read.wait},
                                   std::tuple{"--write-retry-wait", &raw.Get("--write-retry-wait"), &r.write.wait},
                                   std::tuple{"--max-retry-wait", &raw.Get("--max-retry-wait"), &r.maxWait}}) {
    if (!*text) continue;
    auto d = base::parseDuration(**text);
    if (!d) return base::Failf("invalid argument for flag `{}' (expected duration): {}", name, d.error().message());
    // Zero is accepted and means no pause; only negative durations are refused.
    if (*d < 0) return base::Failf("invalid argument for flag `{}': negative duration {}", name, **text);
    *field = std::chrono::nanoseconds(*d);
  }
  if (raw.Get("--retry-backoff")) {
    double f = 0;
    const std::string& t = *raw.Get("--retry-backoff");
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
    // The range is written as a negated "inside" test because from_chars also reads "nan", for
    // which every comparison is false: this form refuses it, while `f < 1 || f > 100' would let it
    // through.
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
  if (raw.Get("--since")) {
    auto v = parseInt("--since", *raw.Get("--since"));
    if (!v) return base::Fail(v.error());
    if (*v <= 0)
      return base::Failf("invalid argument for flag `--since': {} (expected a timestamp after the epoch)", *v);
    // A value equal to now is accepted.
    if (*v > now) return base::Failf("invalid argument for flag `--since': {} is in the future (now is {})", *v, now);
    o.Since = *v;
  }
  for (auto [name, text, field] : {std::tuple{"--overlap", &raw.Get("--overlap"), &o.Overlap}}) {
    if (!*text) continue;
    auto d = base::parseDuration(**text);
    if (!d) return base::Failf("invalid argument for flag `{}' (expected duration): {}", name, d.error().message());
    if (*d < 0) return base::Failf("invalid argument for flag `{}': negative duration {}", name, **text);
    *field = *d;
  }
  if (raw.Get("--repeat-until")) {
    auto d = base::parseDuration(*raw.Get("--repeat-until"));
    if (!d) {
      return base::Failf("invalid argument for flag `--repeat-until' (expected duration): {}", d.error().message());
    }
    // Passes repeat until one takes less than this duration, and none can take less than zero, so
    // zero is refused along with negative values.
    if (*d <= 0)
      return base::Failf("invalid argument for flag `--repeat-until': {} (expected a positive duration)",
                         *raw.Get("--repeat-until"));
    o.RepeatUntil = *d;
  }
  // The combination checks start here, after the values have been read. They use the flag's value,
  // so `--catch-up=false' counts as no catch-up and --repeat-until is then refused.
  o.CatchUp = raw.IsSet("--catch-up");
  if (o.CatchUp && o.Since) {
    return base::Failf(
        "--catch-up and --since exclude each other: --catch-up starts where the checkpoint's last pass ended");
  }
  if (o.CatchUp && !raw.Get("--checkpoint")) return base::Failf("--catch-up requires --checkpoint");
  if (o.Since && raw.Get("--checkpoint")) {
    return base::Failf(
        "--since does not go with --checkpoint: use --catch-up, which starts where the checkpoint's last "
        "pass ended");
  }
  if (o.RepeatUntil && !o.CatchUp) return base::Failf("--repeat-until requires --catch-up");
  // Tests the text and not o.Overlap, which holds a default of five minutes even when the option
  // is absent.
  if (raw.Get("--overlap") && !o.CatchUp && !o.Since) return base::Failf("--overlap requires --since or --catch-up");
  if (o.CatchUp && raw.Get("--end-ts")) {
    return base::Failf("--catch-up does not take --end-ts: each pass ends at the time it starts");
  }
  return {};
}

// Where the run's metrics go. Addresses and URLs are checked here; binding
// the address is the run's first step.
base::Result<> readMetrics(const RawOptions& raw, Options& o) {
  if (raw.Get("--metrics-listen")) {
    auto address = metricsListenAddress(*raw.Get("--metrics-listen"));
    if (!address) return base::Fail(address.error());
    // Keeps what metricsListenAddress returned rather than the text as typed.
    o.MetricsListen = *address;
  }
  if (raw.Get("--metrics-push")) {
    auto url = metricsPushURL(*raw.Get("--metrics-push"));
    if (!url) return base::Fail(url.error());
    o.MetricsPush = *url;
  }
  for (auto [name, given] : {std::pair{"--metrics-job", raw.Get("--metrics-job").has_value()},
                             std::pair{"--metrics-push-interval", raw.Get("--metrics-push-interval").has_value()}}) {
    // Comes before either value is read, so a missing --metrics-push is reported ahead of a
    // malformed interval.
    if (given && !raw.Get("--metrics-push")) return base::Failf("{} requires --metrics-push", name);
  }
  if (raw.Get("--metrics-job")) {
    // An empty MetricsJob stands for the program's name, so an empty text is refused rather than
    // mistaken for "not given".
    if (raw.Get("--metrics-job")->empty())
      return base::Failf("invalid argument for flag `--metrics-job': empty job name");
    o.MetricsJob = *raw.Get("--metrics-job");
  }
  if (raw.Get("--metrics-push-interval")) {
    auto d = base::parseDuration(*raw.Get("--metrics-push-interval"));
    if (!d) {
      return base::Failf("invalid argument for flag `--metrics-push-interval' (expected duration): {}",
                         d.error().message());
    }
    // Zero is accepted: it leaves only the push at the end of the run.
    if (*d < 0)
      return base::Failf("invalid argument for flag `--metrics-push-interval': negative duration {}",
                         *raw.Get("--metrics-push-interval"));
    o.MetricsPushInterval = std::chrono::nanoseconds(*d);
  }
  return {};
}

// The defaults that depend on other options or on the clock, then the
// process split.
base::Result<> fillDefaults(Options& o, int64_t now) {
  // Has to come before the default end is filled in below, after which a given end and "now" look
  // the same.
  o.EndTimestampGiven = o.EndTimestamp.has_value();
  if (!o.DestAccount) o.DestAccount = o.SourceAccount;
  if (!o.EndTimestamp) o.EndTimestamp = now;
  if (!o.StartTimestamp) o.StartTimestamp = 1;
  if (o.Timeout == 0) o.Timeout = std::chrono::nanoseconds(std::chrono::minutes(1)).count();

  // Count and number go together: past these three tests both are set, so the dereferences below
  // are valid. With neither given, the run is the single share 0 of 1.
  if (o.ProcessCount && !o.ProcessNum) return base::Failf("--proc-count requires --proc-num");
  if (o.ProcessNum && !o.ProcessCount) return base::Failf("--proc-num requires --proc-count");
  if (!o.ProcessCount && !o.ProcessNum) {
    o.ProcessCount = 1;
    o.ProcessNum = 0;
  }
  if (*o.ProcessCount <= 0) return base::Failf("invalid process count: {}", *o.ProcessCount);
  // Shares are numbered from 0. With a count of 4, numbers 0 to 3 pass and 4 is refused with
  // "expected: [0-3]"; with a count of 1 the message shows just "0".
  if (*o.ProcessNum < 0 || *o.ProcessNum > *o.ProcessCount - 1) {
    std::string range = *o.ProcessCount <= 1 ? "0" : fmt::format("[0-{}]", *o.ProcessCount - 1);
    return base::Failf("invalid process number: {}, expected: {}", *o.ProcessNum, range);
  }
  return {};
}

}  // namespace

base::Result<ParseOutcome> parseArgs(const std::vector<std::string>& args, int64_t now, const ProgramText& text) {
  CLI::App app;
  RawOptions raw;
  buildApp(app, raw, text.name);
  auto early = runParser(app, raw, args, text);
  if (!early) return base::Fail(early.error());
  // Help and version end here, before any check for required options.
  if (*early) return std::move(**early);
  if (auto r = checkGiven(app, raw, text.program); !r) return base::Fail(r.error());

  ParseOutcome out;
  Options& o = out.options;
  if (auto r = readTargets(raw, o); !r) return base::Fail(r.error());
  if (auto r = readConnection(raw, o); !r) return base::Fail(r.error());
  if (auto r = readRetries(raw, o.Retries); !r) return base::Fail(r.error());
  // Left unset when not given, so three states remain: on, off with `--progress=false', and up to
  // the terminal.
  if (raw.Given("--progress")) o.Progress = raw.IsSet("--progress");
  if (raw.Get("--checkpoint")) {
    // An empty Checkpoint means that nothing is recorded, so an empty name would silently turn the
    // option off. --report is treated the same way below.
    if (raw.Get("--checkpoint")->empty())
      return base::Failf("invalid argument for flag `--checkpoint': empty file name");
    o.Checkpoint = *raw.Get("--checkpoint");
  }
  if (raw.Get("--report")) {
    if (raw.Get("--report")->empty()) return base::Failf("invalid argument for flag `--report': empty file name");
    o.Report = *raw.Get("--report");
  }
  if (auto r = readCatchUp(raw, o, now); !r) return base::Fail(r.error());
  if (auto r = readMetrics(raw, o); !r) return base::Fail(r.error());
  // Must precede the block below, which dereferences both timestamps and compares with their
  // defaults when they were not given.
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
    // Overlap is in nanoseconds and the timestamps in seconds, so it is divided down first,
    // dropping any fraction. With --since 1000 and --start-ts 800 there are 200 seconds of room:
    // an overlap of 200.9s counts as 200 and passes, while 300s is refused. The default of 300
    // seconds is held to this as well, so the same line without --overlap is refused too.
    if (o.Overlap / 1'000'000'000 > *o.Since - *o.StartTimestamp) {
      return base::Failf(
          "--overlap {}s reaches before the start of the migrated window: --since {} less the overlap "
          "is before --start-ts {}",
          o.Overlap / 1'000'000'000, *o.Since, *o.StartTimestamp);
    }
  }
  return out;
}

// A null argv0 gives "quarnelmigrate". Otherwise the part after the last slash is kept, so
// "/usr/bin/quarnelverify" gives "quarnelverify", and a name without a slash is returned whole.
std::string programName(const char* argv0) {
  if (argv0 == nullptr) return "quarnelmigrate";
  std::string_view p = argv0;
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace engine
