/*
 * Exercises parseArgs, which turns an argument list and the current time into either parsed
 * options or an error. The time is passed in as a constant, so defaults and messages that depend
 * on the clock are exact. Cases that need the required flags append to one shared base list, while
 * cases about missing flags, help or a bad source account ID spell out their own. Accepted input
 * is checked through the parsed fields; several tables of refused input compare the whole error
 * text, so rewording a message means changing it here too.
 */
#include "engine/opts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace engine {
namespace {

// Seconds since the epoch. Expected messages in CatchUpPasses spell out numbers derived from it,
// such as 1700000060 for kNow + 60, so a new value here breaks those texts.
constexpr int64_t kNow = 1'700'000'000;
// Parsing fails without --src, --src-id or --dest. The list has no --dest-id, so the destination
// account falls back to the source's 7 unless a case adds one.
const std::vector<std::string> kRequired = {"--src", "http://a:8112", "--src-id", "7", "--dest", "http://b:8112"};

// Works on a copy, so no case sees another's additions. The extras go last, which the failure
// output relies on when it prints args.back() to name the value under test.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ParseArgs, DefaultsFilled) {
  // Arguments that belong to no flag do not make parsing fail: the two stray words are accepted
  // and the defaults still apply.
  auto r = parseArgs(With({"stray", "positional"}), kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->help);
  const Options& o = r->options;
  EXPECT_EQ(o.Source, "http://a:8112");
  EXPECT_EQ(o.SourceAccount, 7);
  // Taken from --src-id, since no --dest-id is given.
  EXPECT_EQ(o.DestAccount, 7);
  // The window ends at the time handed to parseArgs when --end-ts is absent.
  EXPECT_EQ(o.EndTimestamp, kNow);
  EXPECT_EQ(o.StartTimestamp, 1);
  // Durations are held in nanoseconds: this is 60 s.
  EXPECT_EQ(o.Timeout, 60'000'000'000);
  EXPECT_EQ(o.ProcessCount, 1);
  EXPECT_EQ(o.ProcessNum, 0);
  EXPECT_FALSE(o.NumMetrics);
  EXPECT_FALSE(o.DryRun);
  EXPECT_EQ(o.MaxReplySize, int64_t{1} << 30);
  EXPECT_FALSE(o.Concurrency);  // each program has its own default
}

// Mixes the two ways of giving a value, `--flag value` and `--flag=value`. Some values sit on a
// limit: 4294967295 is the largest 32-bit account ID, and 3 is the highest process number when the
// count is 4.
TEST(ParseArgs, EveryOptionGiven) {
  auto r = parseArgs(With({"--dest-id",     "4294967295", "--end-ts",          "200",
                           "--start-ts",    "0",          "--start-metric",    "[u] a b",
                           "--num-metrics", "3",          "--metric-locators", "m.json",
                           "--timeout",     "6m",         "--dry-run",         "--proc-count=4",
                           "--proc-num",    "3",          "--max-reply-size",  "64MiB",
                           "--concurrency", "16"}),
                     kNow);
  ASSERT_TRUE(r) << r.error().message();
  const Options& o = r->options;
  EXPECT_EQ(o.DestAccount, 4294967295);
  EXPECT_EQ(o.EndTimestamp, 200);
  // An explicit 0 is kept and not taken for "not given", which would yield the default of 1.
  EXPECT_EQ(o.StartTimestamp, 0);
  EXPECT_EQ(o.StartMetric, "[u] a b");
  EXPECT_EQ(o.NumMetrics, 3);
  EXPECT_EQ(o.MetricLocators, "m.json");
  EXPECT_EQ(o.Timeout, 360'000'000'000);  // bounds are checked when the client is configured
  EXPECT_TRUE(o.DryRun);
  EXPECT_EQ(o.ProcessCount, 4);
  EXPECT_EQ(o.ProcessNum, 3);
  EXPECT_EQ(o.MaxReplySize, int64_t{64} << 20);
  EXPECT_EQ(o.Concurrency, 16);
  EXPECT_FALSE(o.ConcurrencyAuto);
}

// --concurrency auto takes its ceiling from --max-concurrency, which means
// nothing without it and cannot start more threads than a run may.
TEST(ParseArgs, ConcurrencyAuto) {
  // The first case shows the default ceiling of 64, the other two the ends of the accepted range,
  // 1 and 1024. The last gives --max-concurrency before --concurrency, so the pair must be checked
  // after all flags are read, not as each one is met.
  const struct {
    std::vector<std::string> args;
    int64_t ceiling;
  } good[] = {
      {With({"--concurrency", "auto"}), 64},
      {With({"--concurrency", "auto", "--max-concurrency", "1"}), 1},
      {With({"--max-concurrency=1024", "--concurrency=auto"}), 1024},
  };
  for (const auto& c : good) {
    auto r = parseArgs(c.args, kNow);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->options.ConcurrencyAuto);
    // Under auto, Concurrency holds the ceiling and not a fixed thread count; ConcurrencyAuto is
    // what tells the two meanings apart.
    EXPECT_EQ(r->options.Concurrency, c.ceiling);
  }
  // 0 and 1025 lie one step outside the range. A ceiling is refused both with no --concurrency and
  // with a plain number, even an equal one. The word auto is case-sensitive: "Auto" is read as a
  // number and fails as one.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {With({"--concurrency", "auto", "--max-concurrency", "0"}),
       "invalid --max-concurrency: 0 (from 1 to 1024, the threads a run may start)"},
      {With({"--concurrency", "auto", "--max-concurrency", "1025"}),
       "invalid --max-concurrency: 1025 (from 1 to 1024, the threads a run may start)"},
      {With({"--max-concurrency", "8"}), "--max-concurrency is the ceiling of --concurrency auto, not given"},
      {With({"--concurrency", "8", "--max-concurrency", "8"}),
       "--max-concurrency is the ceiling of --concurrency auto, not given"},
      {With({"--concurrency", "Auto"}),
       "invalid argument for flag `--concurrency' (expected int64): \"Auto\" is not a decimal integer"},
  };
  for (const auto& [args, want] : bad) {
    auto r = parseArgs(args, kNow);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(ParseArgs, HelpWinsOverMissingOptions) {
  // No required flag is given, yet this is a success: asking for help must not end in the error
  // that an empty list gets.
  auto r = parseArgs({"-h"}, kNow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->help);
  const std::string& u = r->usage;
  auto app = u.find("Application Options:");
  auto src = u.find("--src string");
  auto dry = u.find("--dry-run");
  auto procNum = u.find("--proc-num");
  auto help = u.find("Help Options:");
  auto helpText = u.find("Show this help message");
  ASSERT_NE(app, std::string::npos);
  ASSERT_NE(help, std::string::npos);
  // The positions must rise strictly up to the help section, which is known to be found. As npos
  // is the largest size_t, an absent --src, --dry-run or --proc-num would break a later
  // comparison, so those three need no check of their own.
  EXPECT_LT(app, src);
  EXPECT_LT(src, dry);
  EXPECT_LT(dry, procNum);
  EXPECT_LT(procNum, help);
  EXPECT_LT(help, helpText);
  EXPECT_NE(u.find("--max-reply-size size"), std::string::npos);
  // Help also wins when only some of the required flags are there.
  EXPECT_TRUE(parseArgs({"--src", "x", "--help"}, kNow)->help);
  EXPECT_NE(u.find("--version"), std::string::npos);
  EXPECT_TRUE(parseArgs({"--version"}, kNow)->version);
}

TEST(ParseArgs, RetryProgressAndCheckpoint) {
  using namespace std::chrono_literals;
  auto r = parseArgs(With({}), kNow);
  ASSERT_TRUE(r);
  // A copy, because r is assigned again below and a reference into it would then show the new
  // result.
  Options o = r->options;
  EXPECT_EQ(o.Retries.read.attempts, 10);
  EXPECT_EQ(o.Retries.read.wait, 3s);
  EXPECT_EQ(o.Retries.write.attempts, 25);
  EXPECT_EQ(o.Retries.write.wait, 10s);
  EXPECT_EQ(o.Retries.backoff, 1.0);
  EXPECT_EQ(o.Retries.maxWait, 0s);
  // Progress has three states: unset when the flag is absent, true for the bare flag, false for
  // --progress=false. Unset must stay distinct from false.
  EXPECT_FALSE(o.Progress.has_value());
  EXPECT_TRUE(o.Checkpoint.empty());
  // EndTimestamp is filled with the current time even when the flag is absent, so this field is
  // the only way to tell a default end from a given one.
  EXPECT_FALSE(o.EndTimestampGiven);
  EXPECT_FALSE(o.ReuseConnections);

  r = parseArgs(With({"--read-attempts", "3", "--write-attempts", "40", "--read-retry-wait", "500ms",
                      "--write-retry-wait", "1m", "--retry-backoff", "1.5", "--max-retry-wait", "2m", "--progress",
                      "--checkpoint", "/tmp/c", "--end-ts", "5", "--reuse-connections"}),
                kNow);
  ASSERT_TRUE(r);
  o = r->options;
  EXPECT_EQ(o.Retries.read.attempts, 3);
  EXPECT_EQ(o.Retries.read.wait, 500ms);
  EXPECT_EQ(o.Retries.write.attempts, 40);
  EXPECT_EQ(o.Retries.write.wait, 1min);
  EXPECT_EQ(o.Retries.backoff, 1.5);
  EXPECT_EQ(o.Retries.maxWait, 2min);
  EXPECT_EQ(o.Progress, std::optional<bool>(true));
  EXPECT_EQ(o.Checkpoint, "/tmp/c");
  EXPECT_TRUE(o.EndTimestampGiven);
  EXPECT_TRUE(o.ReuseConnections);

  r = parseArgs(With({"--progress=false"}), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->options.Progress, std::optional<bool>(false));

  // Each list ends in a flag and its value, so the last two entries name the case on failure. A
  // wait needs a unit ("3" is refused), a backoff of 0.5 is too small, and an empty checkpoint
  // path is an error and not the same as leaving the flag out.
  for (const auto& bad :
       {With({"--read-attempts", "0"}), With({"--write-attempts", "-2"}), With({"--read-retry-wait", "-1s"}),
        With({"--write-retry-wait", "x"}), With({"--retry-backoff", "0.5"}), With({"--retry-backoff", "two"}),
        With({"--max-retry-wait", "3"}), With({"--checkpoint", ""})}) {
    EXPECT_FALSE(parseArgs(bad, kNow)) << bad[bad.size() - 2] << " " << bad.back();
  }
}

TEST(ParseArgs, MetricsOptions) {
  auto r = parseArgs(With({}), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->options.MetricsListen, "");
  EXPECT_EQ(r->options.MetricsPush, "");
  EXPECT_EQ(r->options.MetricsPushInterval, std::chrono::seconds(15));

  r = parseArgs(With({"--metrics-listen", "9100", "--metrics-push", "http://gw:9091/", "--metrics-job", "mig-a",
                      "--metrics-push-interval", "0"}),
                kNow);
  ASSERT_TRUE(r) << r.error().message();
  // A bare port is completed with the loopback address, so listening on other interfaces takes an
  // explicit host.
  EXPECT_EQ(r->options.MetricsListen, "127.0.0.1:9100");
  // The trailing slash is dropped from the stored URL.
  EXPECT_EQ(r->options.MetricsPush, "http://gw:9091");
  EXPECT_EQ(r->options.MetricsJob, "mig-a");
  // Zero is accepted without a unit, unlike other durations, and is kept instead of becoming the
  // 15 s default.
  EXPECT_EQ(r->options.MetricsPushInterval, std::chrono::seconds(0));

  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {With({"--metrics-push-interval", "5s"}), "--metrics-push-interval requires --metrics-push"},
           {With({"--metrics-push", "http://gw", "--metrics-job", ""}), "empty job name"},
           {With({"--metrics-push", "gw:9091"}), "invalid --metrics-push URL"},
           {With({"--metrics-listen", "9100:"}), "invalid --metrics-listen address"},
       }) {
    auto bad = parseArgs(args, kNow);
    ASSERT_FALSE(bad) << args[args.size() - 1];
    // Looks for a fragment only, so the rest of the message may change freely.
    EXPECT_NE(bad.error().message().find(want), std::string::npos) << bad.error().message();
  }
}

TEST(ParseArgs, Errors) {
  // An absent flag and an out-of-range value get different errors, and a count of 0 is reported
  // before the process number is looked at. The ID 4294967303 is 2^32 + 7: cut to 32 bits it would
  // become 7, a valid account, so the check has to come before any narrowing.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the required flags `--src', `--src-id' and `--dest' were not specified"},
      {{"--src", "x", "--dest", "y"}, "the required flag `--src-id' was not specified"},
      {With({"--proc-count", "4"}), "--proc-count requires --proc-num"},
      {With({"--proc-num", "0"}), "--proc-num requires --proc-count"},
      {With({"--proc-count", "0", "--proc-num", "0"}), "invalid process count: 0"},
      {With({"--proc-count", "1", "--proc-num", "1"}), "invalid process number: 1, expected: 0"},
      {With({"--proc-count", "4", "--proc-num", "4"}), "invalid process number: 4, expected: [0-3]"},
      {With({"--proc-count", "4", "--proc-num", "-1"}), "invalid process number: -1, expected: [0-3]"},
      {With({"--bogus"}), "unknown flag `bogus'"},
      // Account IDs are 32-bit in the records: a wider one is refused as given.
      {{"--src", "x", "--src-id", "-1", "--dest", "y"}, "invalid source account ID: -1"},
      {{"--src", "x", "--src-id", "4294967296", "--dest", "y"}, "invalid source account ID: 4294967296"},
      {{"--src", "x", "--src-id", "4294967303", "--dest", "y", "--dest-id", "1"},
       "invalid source account ID: 4294967303"},
      {With({"--dest-id", "4294967303"}), "invalid destination account ID: 4294967303"},
      {With({"--dest-id", "-9"}), "invalid destination account ID: -9"},
      {With({"--dest-id", "-9223372036854775808"}), "invalid destination account ID: -9223372036854775808"},
      {With({"--concurrency", "0"}), "invalid concurrency: 0"},
      {With({"--concurrency", "-3"}), "invalid concurrency: -3"},
      {With({"--max-reply-size", "0"}),
       "invalid argument for flag `--max-reply-size' (expected size): invalid size \"0\": must be above 0"},
  };
  for (const auto& [args, want] : cases) {
    auto r = parseArgs(args, kNow);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

// A flag's value after a space is the flag's; an option's value is never the
// option after it.
TEST(ParseArgs, ValuesNextToOptions) {
  // In the third case the word after --progress is another flag, so --progress counts as bare and
  // true, and --end-ts keeps its own 5.
  const std::pair<std::vector<std::string>, std::optional<bool>> progress[] = {
      {With({"--progress", "false"}), false},
      {With({"--progress", "true", "--end-ts", "5"}), true},
      {With({"--progress", "--end-ts", "5"}), true},
      {With({"--progress=no"}), false},
  };
  for (const auto& [args, want] : progress) {
    auto r = parseArgs(args, kNow);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->options.Progress, want) << args.back();
  }
  auto dry = parseArgs(With({"--dry-run", "false"}), kNow);
  ASSERT_TRUE(dry);
  // Were "false" left as a stray positional, it would be ignored and the run would be a dry one.
  EXPECT_FALSE(dry->options.DryRun);
  // A value starting with -- is given after `='.
  auto odd = parseArgs(With({"--start-metric=--odd"}), kNow);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->options.StartMetric, "--odd");

  // The error quotes the following argument whole, including its `=false`, and suggests the `=`
  // form. With nothing after the flag, the message stops at the missing argument.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {With({"--checkpoint", "--progress=false"}),
       "expected argument for flag `--checkpoint', found the flag `--progress=false' (a value that starts with -- "
       "is given as --checkpoint=VALUE)"},
      {With({"--start-metric", "--dry-run"}),
       "expected argument for flag `--start-metric', found the flag `--dry-run' (a value that starts with -- is "
       "given as --start-metric=VALUE)"},
      {With({"--checkpoint"}), "expected argument for flag `--checkpoint'"},
      {With({"--progress=maybe"}), "invalid argument for flag `--progress' (expected true or false): maybe"},
  };
  for (const auto& [args, want] : refused) {
    auto r = parseArgs(args, kNow);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(ParseArgs, MalformedValues) {
  // Only the refusal is checked, not the wording. 99999999999999999999 has 20 digits and exceeds
  // the int64 maximum of 9223372036854775807, so overflow must be an error and not wrap or clamp.
  // "1d" and "1GB/s" carry units these flags do not take.
  const std::vector<std::string> cases[] = {
      With({"--dest-id", "0x10"}),   With({"--num-metrics", "1.5"}),      With({"--end-ts", ""}),
      With({"--timeout", "5"}),      With({"--timeout", "1d"}),           With({"--start-ts", "99999999999999999999"}),
      With({"--dest-id"}),           With({"--max-reply-size", "1GB/s"}), With({"--max-reply-size", "-1MiB"}),
      With({"--concurrency", "2x"}),
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parseArgs(args, kNow)) << args.back();
  }
}

// A catch-up pass: its start, its overlap and how passes repeat. Every
// mistake is refused before anything is contacted.
TEST(ParseArgs, CatchUpPasses) {
  auto r = parseArgs(With({"--since", std::to_string(kNow - 3600)}), kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->options.Since, kNow - 3600);
  // The default overlap is 300 s, held in nanoseconds, while Since is in seconds.
  EXPECT_EQ(r->options.Overlap, int64_t{300} * 1'000'000'000);
  EXPECT_FALSE(r->options.CatchUp);

  r = parseArgs(With({"--catch-up", "--checkpoint", "/tmp/c", "--repeat-until", "30s", "--overlap", "0"}), kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->options.CatchUp);
  // An explicit 0 turns the overlap off instead of falling back to the 300 s default.
  EXPECT_EQ(r->options.Overlap, 0);
  EXPECT_EQ(r->options.RepeatUntil, int64_t{30} * 1'000'000'000);

  const std::string hourAgo = std::to_string(kNow - 3600);
  // The overlap counts against the window too: 1699996400 less 300 is 1699996100, before a start
  // of 1699996300, though --since itself lies after it. The remaining cases cover flags that need
  // or exclude one another.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {With({"--since", std::to_string(kNow + 60)}),
       "invalid argument for flag `--since': 1700000060 is in the future (now is 1700000000)"},
      {With({"--since", hourAgo, "--end-ts", std::to_string(kNow - 7200)}),
       "--since 1699996400 is after the end of the window (--end-ts 1699992800)"},
      {With({"--since", hourAgo, "--start-ts", std::to_string(kNow - 60)}),
       "--since 1699996400 is before the start of the migrated window (--start-ts 1699999940)"},
      {With({"--since", hourAgo, "--start-ts", std::to_string(kNow - 3700)}),
       "--overlap 300s reaches before the start of the migrated window: --since 1699996400 less the overlap is "
       "before --start-ts 1699996300"},
      {With({"--since", hourAgo, "--overlap", "-1m"}), "invalid argument for flag `--overlap': negative duration -1m"},
      {With({"--since", "0"}), "invalid argument for flag `--since': 0 (expected a timestamp after the epoch)"},
      {With({"--catch-up"}), "--catch-up requires --checkpoint"},
      {With({"--catch-up", "--checkpoint", "c", "--since", hourAgo}),
       "--catch-up and --since exclude each other: --catch-up starts where the checkpoint's last pass ended"},
      {With({"--since", hourAgo, "--checkpoint", "c"}),
       "--since does not go with --checkpoint: use --catch-up, which starts where the checkpoint's last pass ended"},
      {With({"--repeat-until", "1m"}), "--repeat-until requires --catch-up"},
      {With({"--catch-up", "--checkpoint", "c", "--repeat-until", "0s"}),
       "invalid argument for flag `--repeat-until': 0s (expected a positive duration)"},
      {With({"--overlap", "1m"}), "--overlap requires --since or --catch-up"},
      {With({"--catch-up", "--checkpoint", "c", "--end-ts", "5"}),
       "--catch-up does not take --end-ts: each pass ends at the time it starts"},
  };
  for (const auto& [args, want] : refused) {
    auto bad = parseArgs(args, kNow);
    ASSERT_FALSE(bad) << want;
    EXPECT_EQ(bad.error().message(), want);
  }
}

}  // namespace
}  // namespace engine
