/*
 * Turns the program's arguments into a CommandLine: an action, with either the help text or the
 * finished settings. CLI11 first fills an Options with raw strings, and Settings then parses these
 * and joins them with the settings file and the demo clusters. Nothing is printed or started here;
 * help, version and errors go back to the caller.
 */
#include "sim/command_line.h"

#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/sim.h"

namespace sim {

namespace {

// What the options hold before they become settings.
struct Options {
  // Specs stay as typed until Settings parses them, so that an error can quote the spec. An empty
  // string stands for an option not given.
  std::string config;
  std::vector<std::string> cluster_specs, seed_specs, fault_specs, live_specs;
  std::string duration_text;
  std::string nodes_file;
  std::string record_file;
  bool demo = false;
  bool version = false;
};

// Binds each option to a field of `o` by reference. The parse writes through these references, so
// `o` has to outlive it.
void AddOptions(CLI::App& app, Options& o) {
  app.add_option("--config", o.config, "JSON settings file (clusters, seeds, faults, live, duration, nodes_file)");
  app.add_option(
      "--cluster", o.cluster_specs,
      "a cluster: \"name=N store=nnt|nntbs nodes=3 weights=32 sides=a,b,a write_copies=2 "
      "numeric=60,300,1800 histogram=60,300,1800 ports=0,0,0 api_ports=0,0,0 forward_raw=true threads=16 gzip=false "
      "connect_latency=0 tls_cert=<PEM> tls_key=<PEM> tls_client_ca=<PEM>\" (with tls_cert and tls_key "
      "the nodes serve https://; connect_latency: how long a new connection waits before its first "
      "request is read, as its connect and TLS handshake round trips would take; api_ports: the port the "
      "topology names for each node, that of a front passing requests on to it, 0 for its own)");
  app.add_option("--seed", o.seed_specs,
                 "seed an account: \"cluster=N account=1 seed=1 end=<unix s> span=24h interval=1m "
                 "text_interval=30m numeric=10 text=4 histogram=2 numeric_histogram=2 numeric_text=2 "
                 "rollup_only=2 checks=4 special=true metrics=<all kinds scaled to N> big_metrics=0 "
                 "big_samples=100000000 big_interval=1s computed=auto|true|false\" (computed: samples made from "
                 "the seed when read, not stored; auto: above 20000 metrics or with big metrics)");
  app.add_option("--fault", o.fault_specs,
                 "inject a fault: \"kind=down|status|latency|random|hang|content_type|truncate|undercount|corrupt "
                 "cluster=N node=<index|id|*> method=GET path=/prefix count=K start=0s end=5s status=503 "
                 "body=... latency=200ms rate=0.1 seed=1 content_type=text/plain keep=10 by=1 offset=0 bytes=<hex>\"");
  app.add_option("--live", o.live_specs,
                 "keep an account live while it runs: \"cluster=N account=1 seed=1 interval=1s text_interval=10s "
                 "new_every=0 late=0s\" (stopped by DELETE /_sim/live)");
  app.add_option("--duration", o.duration_text, "stop after this long (e.g. 30s, 5m); default: until a signal");
  app.add_option("--nodes-file", o.nodes_file, "also write the node lines to this file");
  app.add_option("--record", o.record_file,
                 "record received requests with their bodies to this file while recording is on "
                 "(POST /_sim/record with body start or stop)");
  app.add_flag("--demo", o.demo, "an NNT source and an NNTBS destination of three nodes each, account 1 seeded");
  app.add_flag("--version", o.version, "print the version and the libraries in use");
}

// The settings file first, then the demo clusters, then every option in the
// order given.
base::Result<SimSettings> Settings(const Options& o) {
  SimSettings settings;
  if (!o.config.empty()) {
    auto loaded = LoadSettingsFile(o.config);
    if (!loaded) return base::Fail(loaded.error());
    // Replaces the settings as a whole, so it has to come before anything is added to them.
    settings = std::move(*loaded);
  }
  if (o.demo) {
    SimSettings d = DemoSettings();
    // Adds to the clusters of the file instead of replacing them, as the specs below do.
    settings.clusters.insert(settings.clusters.end(), d.clusters.begin(), d.clusters.end());
    settings.seeds.insert(settings.seeds.end(), d.seeds.begin(), d.seeds.end());
  }
  for (const auto& spec : o.cluster_specs) {
    auto c = ParseClusterSpec(spec);
    // The first bad spec ends the work, and its message names the option and repeats the text.
    if (!c) return base::Failf("--cluster \"{}\": {}", spec, c.error().message());
    settings.clusters.push_back(std::move(*c));
  }
  for (const auto& spec : o.seed_specs) {
    auto s = ParseSeedSpec(spec);
    if (!s) return base::Failf("--seed \"{}\": {}", spec, s.error().message());
    settings.seeds.push_back(std::move(*s));
  }
  for (const auto& spec : o.fault_specs) {
    auto f = ParseFaultSpec(spec);
    if (!f) return base::Failf("--fault \"{}\": {}", spec, f.error().message());
    settings.faults.push_back(std::move(*f));
  }
  for (const auto& spec : o.live_specs) {
    auto l = ParseLiveSpec(spec);
    if (!l) return base::Failf("--live \"{}\": {}", spec, l.error().message());
    settings.live.push_back(std::move(*l));
  }
  if (!o.duration_text.empty()) {
    // Overrides the file's duration, but only when the option was given. The two file names below
    // work the same way, whereas clusters, seeds, faults and live accounts add up.
    auto d = ParseDurationMs(o.duration_text);
    if (!d) return base::Failf("--duration: {}", d.error().message());
    settings.duration = *d;
  }
  if (!o.nodes_file.empty()) settings.nodes_file = o.nodes_file;
  if (!o.record_file.empty()) settings.record_file = o.record_file;
  // With no cluster from the file, the demo or an option, one with default settings is used, so
  // the result has at least one cluster.
  if (settings.clusters.empty()) settings.clusters.push_back(ClusterSettings{});
  return settings;
}

}  // namespace

base::Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  CLI::App app{
      "quarnelsim: substitute Quarnel clusters on 127.0.0.1. Each node prints a line\n"
      "\"node <cluster> <index> <node ID> <URL>\", then \"seeded <cluster> <account> <metrics>\"\n"
      "per seeded account and \"ready\"; runs until SIGINT,\n"
      "SIGTERM or --duration."};
  Options o;
  AddOptions(app, o);
  CommandLine out;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.action = CommandLine::Action::kHelp;
    out.help = app.help();
    return out;
  } catch (const CLI::ParseError& e) {
    return base::Failf("{}", e.what());
  }
  // Checked before Settings runs, so --version works even with a settings file that cannot be
  // loaded or a bad spec. Arguments that CLI11 itself rejects have failed by then.
  if (o.version) {
    out.action = CommandLine::Action::kVersion;
    return out;
  }
  auto settings = Settings(o);
  if (!settings) return base::Fail(settings.error());
  out.settings = std::move(*settings);
  return out;
}

}  // namespace sim
