// quarnelsim: substitute Quarnel clusters on loopback, for trying the
// migration tool, the end-to-end tests and the benchmarks.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <httplib.h>

#include "base/output.h"
#include "drovelkit/version.h"
#include "sim/sim.h"

namespace {

int Fail(const std::string& message) {
  base::WriteStderr("ERROR: " + message + "\n");
  return 1;
}

// Writes the file whole under a temporary name first, so that a reader that
// sees the file sees all of it.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A cluster's store grows by every sample written to it, a few hundred
// kilobytes per request, and each request's body and reply come and go. With
// the allocator's defaults nearly every page of that is faulted in on its own
// (page faults were a sixth of the program's time under a migration). Kept in
// the heap, grown in large steps and backed by huge pages, they are not. The
// settings are read once at start-up, so the program starts itself again with
// them; settings the caller chose are left alone.
void StartWithHeapSettings(char** argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  ::setenv("GLIBC_TUNABLES",
           "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
           "glibc.malloc.trim_threshold=1073741824:glibc.malloc.top_pad=67108864",
           1);
  // By its own path, so that the process keeps its name.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    ::execv(self, argv);
  }
  ::unsetenv("GLIBC_TUNABLES");  // not started again: go on with the defaults
}

}  // namespace

int main(int argc, char** argv) {
  StartWithHeapSettings(argv);
  CLI::App app{"quarnelsim: substitute Quarnel clusters on 127.0.0.1. Each node prints a line\n"
               "\"node <cluster> <index> <node ID> <URL>\", then \"seeded <cluster> <account> <metrics>\"\n"
               "per seeded account and \"ready\"; runs until SIGINT,\n"
               "SIGTERM or --duration."};
  std::string config;
  std::vector<std::string> cluster_specs, seed_specs, fault_specs, live_specs;
  std::string duration_text;
  std::string nodes_file;
  std::string record_file;
  bool demo = false;
  app.add_option("--config", config, "JSON settings file (clusters, seeds, faults, live, duration, nodes_file)");
  app.add_option("--cluster", cluster_specs,
                 "a cluster: \"name=N store=nnt|nntbs nodes=3 weights=32 sides=a,b,a write_copies=2 "
                 "numeric=60,300,1800 histogram=60,300,1800 ports=0,0,0 forward_raw=true threads=16 gzip=false "
                 "tls_cert=<PEM> tls_key=<PEM> tls_client_ca=<PEM>\" (with tls_cert and tls_key the nodes serve https://)");
  app.add_option("--seed", seed_specs,
                 "seed an account: \"cluster=N account=1 seed=1 end=<unix s> span=24h interval=1m "
                 "text_interval=30m numeric=10 text=4 histogram=2 numeric_histogram=2 numeric_text=2 "
                 "rollup_only=2 checks=4 special=true\"");
  app.add_option("--fault", fault_specs,
                 "inject a fault: \"kind=down|status|latency|random|hang|content_type|truncate|undercount|corrupt "
                 "cluster=N node=<index|id|*> method=GET path=/prefix count=K start=0s end=5s status=503 "
                 "body=... latency=200ms rate=0.1 seed=1 content_type=text/plain keep=10 by=1 offset=0 bytes=<hex>\"");
  app.add_option("--live", live_specs,
                 "keep an account live while it runs: \"cluster=N account=1 seed=1 interval=1s text_interval=10s "
                 "new_every=0 late=0s\" (stopped by DELETE /_sim/live)");
  app.add_option("--duration", duration_text, "stop after this long (e.g. 30s, 5m); default: until a signal");
  app.add_option("--nodes-file", nodes_file, "also write the node lines to this file");
  app.add_option("--record", record_file,
                 "record received requests with their bodies to this file while recording is on "
                 "(POST /_sim/record with body start or stop)");
  app.add_flag("--demo", demo, "an NNT source and an NNTBS destination of three nodes each, account 1 seeded");
  bool version = false;
  app.add_flag("--version", version, "print the version and the libraries in use");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    base::WriteStdout(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  if (version) {
    base::WriteStdout(drovelkit::VersionText("quarnelsim") + fmt::format("cpp-httplib {}\n", CPPHTTPLIB_VERSION));
    return 0;
  }

  sim::SimSettings settings;
  if (!config.empty()) {
    auto loaded = sim::LoadSettingsFile(config);
    if (!loaded) return Fail(loaded.error().message());
    settings = std::move(*loaded);
  }
  if (demo) {
    sim::SimSettings d = sim::DemoSettings();
    settings.clusters.insert(settings.clusters.end(), d.clusters.begin(), d.clusters.end());
    settings.seeds.insert(settings.seeds.end(), d.seeds.begin(), d.seeds.end());
  }
  for (const auto& spec : cluster_specs) {
    auto c = sim::ParseClusterSpec(spec);
    if (!c) return Fail(fmt::format("--cluster \"{}\": {}", spec, c.error().message()));
    settings.clusters.push_back(std::move(*c));
  }
  for (const auto& spec : seed_specs) {
    auto s = sim::ParseSeedSpec(spec);
    if (!s) return Fail(fmt::format("--seed \"{}\": {}", spec, s.error().message()));
    settings.seeds.push_back(std::move(*s));
  }
  for (const auto& spec : fault_specs) {
    auto f = sim::ParseFaultSpec(spec);
    if (!f) return Fail(fmt::format("--fault \"{}\": {}", spec, f.error().message()));
    settings.faults.push_back(std::move(*f));
  }
  for (const auto& spec : live_specs) {
    auto l = sim::ParseLiveSpec(spec);
    if (!l) return Fail(fmt::format("--live \"{}\": {}", spec, l.error().message()));
    settings.live.push_back(std::move(*l));
  }
  if (!duration_text.empty()) {
    auto d = sim::ParseDurationMs(duration_text);
    if (!d) return Fail(fmt::format("--duration: {}", d.error().message()));
    settings.duration = *d;
  }
  if (!nodes_file.empty()) settings.nodes_file = nodes_file;
  if (!record_file.empty()) settings.record_file = record_file;
  if (settings.clusters.empty()) settings.clusters.push_back(sim::ClusterSettings{});

  // Every thread started from here on inherits the blocked signals; this
  // thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sim = sim::Sim::Start(settings);
  if (!sim) return Fail(sim.error().message());
  std::string lines = (*sim)->NodeLines();
  for (size_t i = 0; i < (*sim)->seeded().size(); ++i) {
    lines += fmt::format("seeded {} {} {}\n", settings.seeds[i].cluster, settings.seeds[i].account,
                         (*sim)->seeded()[i].metrics.size());
  }
  if (!settings.nodes_file.empty() && !WriteFileAtomically(settings.nodes_file, lines + "ready\n")) {
    (*sim)->Stop();
    return Fail(fmt::format("cannot write {}", settings.nodes_file));
  }
  base::WriteStdout(lines + "ready\n");

  const auto deadline = settings.duration ? std::chrono::steady_clock::now() + *settings.duration
                                          : std::chrono::steady_clock::time_point::max();
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = deadline == std::chrono::steady_clock::time_point::max() ? std::chrono::hours(1)
                                                                           : deadline - now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>(nsecs.count())};
    int sig = sigtimedwait(&signals, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  (*sim)->Stop();
  return 0;
}
