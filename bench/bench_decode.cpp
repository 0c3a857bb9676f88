// Decoding of the two large replies, raw samples and tag-search items, each
// against references measured in the same run:
// - simdjson's bare parse of the same document, without building any record:
//   with a parser kept warm from the previous run (the floor, with no memory
//   to map in; the decoder, too, keeps each thread's parser from one reply
//   to the next), and with a new parser, as code that does not keep one
//   would parse;
// - nlohmann-json parsing the document and building the same records, what
//   most C++ code would do.
// Ours and a reference run alternately in each iteration, so machine noise
// hits both alike, and each is timed in CPU time of the thread (user and
// system: mapping in fresh memory is part of the cost), which a machine
// shared with other work disturbs less than wall time. "ratio" is reference
// time / our time: above 1.0x means faster than the reference.
//
// Before timing, a child process measures the peak resident memory of our
// decoding against the size of the document.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "drovelkit/json.h"
#include "drovelkit/raw.h"
#include "drovelkit/tags.h"
#include "bench/compare.h"

namespace {

using drovelkit::FindTagsItem;
using drovelkit::RawNumericValue;

constexpr size_t kSamples = 3'000'000;
constexpr size_t kItems = 1'000'000;

std::vector<std::string> gNotes;

// CPU time of the calling thread.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadClock>;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

// A raw reply: one sample a second in milliseconds, values of varied length,
// one in a thousand without a value.
std::string RawDocument() {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  std::string doc;
  doc.reserve(kSamples * 30);
  doc += '[';
  int64_t ms = 1'700'000'000'000;
  for (size_t i = 0; i < kSamples; ++i) {
    if (i != 0) doc += ',';
    ms += 1000 + static_cast<int64_t>(rng() % 7);
    if (i % 1000 == 999) {
      doc += fmt::format("[{},null]", ms);
    } else if (i % 3 == 0) {
      doc += fmt::format("[{},{}]", ms, static_cast<int64_t>(value(rng)));
    } else {
      doc += fmt::format("[{},{}]", ms, value(rng));
    }
  }
  doc += ']';
  return doc;
}

// A search reply of the migration's search: identity, tags, name, type and
// account of every metric.
std::string TagsDocument() {
  std::mt19937_64 rng(2);
  std::string doc;
  doc.reserve(kItems * 220);
  doc += '[';
  const char* types[] = {"numeric", "text", "histogram", "numeric,histogram"};
  for (size_t i = 0; i < kItems; ++i) {
    if (i != 0) doc += ',';
    uint64_t a = rng(), b = rng();
    doc +=
        fmt::format(R"({{"uuid":"{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}","check_tags":["env:prod","region:eu-west-{}"],)"
                    R"("metric_name":"service.requests.latency|ST[host:web-{:05d},route:/api/v1/item]","type":"{}",)"
                    R"("account_id":{}}})",
                    a >> 32, (a >> 16) & 0xffff, a & 0xfff, b >> 52, b & 0xffffffffffffull, i % 3, i % 100000,
                    types[i % 4], 1 + i % 7);
  }
  doc += ']';
  return doc;
}

std::vector<RawNumericValue> DecodeRaw(std::string& doc) {
  std::vector<RawNumericValue> out;
  auto r = drovelkit::decodeJSON(
      &doc, [&](simdjson::ondemand::document& d) { return drovelkit::ReadRawNumericValues(d, out); });
  if (!r) std::abort();
  return out;
}

std::vector<FindTagsItem> DecodeTags(std::string& doc) {
  std::vector<FindTagsItem> out;
  auto r = drovelkit::decodeJSON(&doc,
                                 [&](simdjson::ondemand::document& d) { return drovelkit::ReadFindTagsItems(d, out); });
  if (!r) std::abort();
  return out;
}

std::vector<RawNumericValue> NlohmannRaw(const std::string& doc) {
  auto j = nlohmann::json::parse(doc);
  std::vector<RawNumericValue> out;
  out.reserve(j.size());
  for (const auto& s : j) {
    RawNumericValue v;
    v.Time = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(s.at(0).get<int64_t>()));
    if (!s.at(1).is_null()) v.Value = s.at(1).get<double>();
    out.push_back(v);
  }
  return out;
}

std::vector<FindTagsItem> NlohmannTags(const std::string& doc) {
  auto j = nlohmann::json::parse(doc);
  std::vector<FindTagsItem> out;
  out.reserve(j.size());
  for (const auto& o : j) {
    FindTagsItem item;
    item.UUID = o.at("uuid").get<std::string>();
    item.CheckTags = o.at("check_tags").get<std::vector<std::string>>();
    item.MetricName = o.at("metric_name").get<std::string>();
    item.Type = o.at("type").get<std::string>();
    item.AccountID = o.at("account_id").get<int64_t>();
    out.push_back(std::move(item));
  }
  return out;
}

size_t SimdjsonParse(simdjson::dom::parser& parser, const std::string& doc) {
  simdjson::dom::element root;
  if (parser.parse(doc.data(), doc.size(), false).get(root)) std::abort();
  return root.get_array().size();
}

// Documents with room for the parser to read past their end.
std::string& Padded(std::string doc) {
  static std::vector<std::unique_ptr<std::string>> keep;
  doc.reserve(doc.size() + simdjson::SIMDJSON_PADDING);
  keep.push_back(std::make_unique<std::string>(std::move(doc)));
  return *keep.back();
}

std::string& RawDoc() {
  static std::string& doc = Padded(RawDocument());
  return doc;
}
std::string& TagsDoc() {
  static std::string& doc = Padded(TagsDocument());
  return doc;
}

size_t SimdjsonOneShot(const std::string& doc) {
  simdjson::dom::parser parser;
  return SimdjsonParse(parser, doc);
}

void BM_RawVsSimdjsonOneShot(benchmark::State& state) {
  bench::Compare<ThreadClock>(
      state, "raw reply decoding vs simdjson bare parse, new parser", kSamples,
      [&] { benchmark::DoNotOptimize(DecodeRaw(RawDoc())); },
      [&] { benchmark::DoNotOptimize(SimdjsonOneShot(RawDoc())); });
}
BENCHMARK(BM_RawVsSimdjsonOneShot)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RawVsSimdjsonWarm(benchmark::State& state) {
  simdjson::dom::parser parser;
  SimdjsonParse(parser, RawDoc());
  bench::Compare<ThreadClock>(
      state, "raw reply decoding vs simdjson bare parse, warm parser (target >= 0.5x)", kSamples,
      [&] { benchmark::DoNotOptimize(DecodeRaw(RawDoc())); },
      [&] { benchmark::DoNotOptimize(SimdjsonParse(parser, RawDoc())); });
}
BENCHMARK(BM_RawVsSimdjsonWarm)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RawVsNlohmann(benchmark::State& state) {
  bench::Compare<ThreadClock>(
      state, "raw reply decoding vs nlohmann-json (target >= 5x)", kSamples,
      [&] { benchmark::DoNotOptimize(DecodeRaw(RawDoc())); }, [&] { benchmark::DoNotOptimize(NlohmannRaw(RawDoc())); });
}
BENCHMARK(BM_RawVsNlohmann)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TagsVsSimdjsonOneShot(benchmark::State& state) {
  bench::Compare<ThreadClock>(
      state, "tag-search decoding vs simdjson bare parse, new parser", kItems,
      [&] { benchmark::DoNotOptimize(DecodeTags(TagsDoc())); },
      [&] { benchmark::DoNotOptimize(SimdjsonOneShot(TagsDoc())); });
}
BENCHMARK(BM_TagsVsSimdjsonOneShot)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_TagsVsSimdjsonWarm(benchmark::State& state) {
  simdjson::dom::parser parser;
  SimdjsonParse(parser, TagsDoc());
  bench::Compare<ThreadClock>(
      state, "tag-search decoding vs simdjson bare parse, warm parser", kItems,
      [&] { benchmark::DoNotOptimize(DecodeTags(TagsDoc())); },
      [&] { benchmark::DoNotOptimize(SimdjsonParse(parser, TagsDoc())); });
}
BENCHMARK(BM_TagsVsSimdjsonWarm)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_TagsVsNlohmann(benchmark::State& state) {
  bench::Compare<ThreadClock>(
      state, "tag-search decoding vs nlohmann-json", kItems, [&] { benchmark::DoNotOptimize(DecodeTags(TagsDoc())); },
      [&] { benchmark::DoNotOptimize(NlohmannTags(TagsDoc())); });
}
BENCHMARK(BM_TagsVsNlohmann)->Unit(benchmark::kMillisecond)->Iterations(2);

// Resident memory of this process in kB: "VmRSS" now or "VmHWM", the peak.
long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// In a child process: builds the document, resets the peak, decodes, and
// reports the peak above what was resident before, against the document size.
template <typename Build, typename Decode>
void MeasurePeak(const char* what, Build build, Decode decode) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string doc = build();
    doc.reserve(doc.size() + simdjson::SIMDJSON_PADDING);
    long before = StatusKB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto result = decode(doc);
    long peak = StatusKB("VmHWM:");
    double docMB = static_cast<double>(doc.size()) / 1e6;
    double extraMB = static_cast<double>(peak - before) * 1024 / 1e6;
    std::string line = fmt::format(
        "memory {}: document {:.1f} MB, peak while decoding {:.1f} MB above the document = {:.2f}x its size "
        "({} records); with the document {:.2f}x",
        what, docMB, extraMB, extraMB / docMB, result.size(), (extraMB + docMB) / docMB);
    if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string line;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  gNotes.push_back(line);
}

}  // namespace

int main(int argc, char** argv) {
  MeasurePeak("raw reply decoding", RawDocument, [](std::string& d) { return DecodeRaw(d); });
  MeasurePeak("tag-search decoding", TagsDocument, [](std::string& d) { return DecodeTags(d); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::PrintRatios("record");
  for (const std::string& n : gNotes) std::printf("%s\n", n.c_str());
  return 0;
}
