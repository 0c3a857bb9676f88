#include "engine/nnt.h"

#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "drovelkit/config.h"
#include "libdrovel/writer/nnt_writer.h"
#include "engine/retry.h"
#include "engine/rollup_read.h"
#include "wire/nntbs_read.h"

namespace engine {
namespace {

using libdrovel::Slot;

std::string File(uint32_t period, uint64_t epoch, uint64_t apocalypse, const std::vector<Slot>& slots) {
  auto bytes = libdrovel::WriteNNT(period, epoch, apocalypse, slots);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

TEST(NNTBinding, HandleReadsTheFile) {
  auto h = nntAcquireTransient(File(300, 3000, 3900, {libdrovel::DoubleSlot(4.5, 2), std::nullopt}));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->Period(), 300u);
  EXPECT_EQ(h->Epoch().value_or(0), 3000u);
  EXPECT_EQ(h->Apocalypse().value_or(0), 3900u);
  nnt_multitype m;
  ASSERT_TRUE(h->GetFast(3000, m));
  EXPECT_EQ(m.value.v_double, 4.5);
  EXPECT_EQ(m.count, 2u);
  EXPECT_FALSE(h->GetFast(3300, m));
  EXPECT_FALSE(h->GetFast(3900, m));
  h->Release();
  EXPECT_EQ(h->get(), nullptr);
}

TEST(NNTBinding, BytesTheLibraryCannotOpen) {
  std::string good = File(60, 0, 60, {libdrovel::DoubleSlot(1)});
  for (std::string bytes : {std::string(), good.substr(0, 40), std::string("NNT0") + good.substr(4)}) {
    auto h = nntAcquireTransient(bytes);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "nnt_acquire_transient() failed");
  }
}

TEST(NNTBinding, BlockFloor) {
  struct {
    uint64_t t;
    uint32_t period;
    uint64_t floor;
  } cases[] = {
      {128 * 60, 60, 127 * 60},
      {127 * 60, 60, 127 * 60},
      {254 * 60 - 1, 60, 127 * 60},
      {0, 1, 0},
      {126, 1, 0},
      {1000, 7, 889},  // 1000/7 = 142, 142/127 = 1
      {std::numeric_limits<uint64_t>::max(), 1, std::numeric_limits<uint64_t>::max() / 127 * 127},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(libdrovel::getNNTBlockFloor(c.t, c.period), c.floor) << c.t << " / " << c.period;
  }
}

TEST(NNTBinding, RecordInMessages) {
  nnt_multitype m{};
  m.type = NNT_TYPE_STRING;
  m.count = 3;
  m.stddev_present = 1;
  m.stddev = 1.5f;
  m.value.v_uint64 = 0x0102030405060708ULL;
  m.min = 1e6f;
  m.max = 123456.0f;
  m.derivative = 0.0001f;
  m.derivative_stddev = 1e-5f;
  m.derivative_min = -2.5f;
  m.derivative_max = 0.1f;
  m.counter_max = std::numeric_limits<float>::infinity();
  EXPECT_EQ(formatNNTMultitype(m), "{7 3 1 1.5 [8 7 6 5 4 3 2 1] 1e+06 123456 0.0001 1e-05 -2.5 0.1 0 0 0 +Inf}");
}

// A source node on loopback. Each request gets the reply that `answer` makes
// of its path and its number (from 1), or the next reply of a script whose
// last reply repeats.
class ScriptedNode {
 public:
  struct Reply {
    int status;
    std::string contentType;
    std::string body;
  };
  using Answer = std::function<Reply(const std::string& path, size_t n)>;

  explicit ScriptedNode(std::vector<Reply> script)
      : ScriptedNode([script](const std::string&, size_t n) { return script[std::min(n, script.size()) - 1]; }) {}

  explicit ScriptedNode(Answer answer) : answer_(std::move(answer)) {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      size_t n;
      {
        std::lock_guard l(mu_);
        paths_.push_back(req.path);
        n = paths_.size();
      }
      Reply r = answer_(req.path, n);
      res.status = r.status;
      res.set_content(r.body, r.contentType);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedNode() {
    srv_.stop();
    th_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class NNTFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    setSleepFunc([](std::chrono::nanoseconds) {});
  }
  void TearDown() override { setSleepFunc(nullptr); }

  // A client for `node`, without pauses between its attempts.
  static std::unique_ptr<drovelkit::DrovelClient> Client() {
    drovelkit::Config cfg;
    auto client = std::make_unique<drovelkit::DrovelClient>(cfg);
    client->SetSleepFunc([](std::chrono::nanoseconds) {});
    return client;
  }
  static std::vector<drovelkit::NodePtr> Owners(ScriptedNode& node) {
    auto url = drovelkit::URL::Parse(node.url());
    EXPECT_TRUE(url.has_value());
    return {std::make_shared<drovelkit::DrovelNode>(url.value_or(drovelkit::URL{}))};
  }

  // Fetches period 60 of the metric "x???>" (Base64 "eD8/Pz4=") from `node`.
  base::Result<std::optional<std::string>> Fetch(ScriptedNode& node) {
    return fetchNNTFile(RunRecord{}, *Client(), Owners(node), 60, kUUID, "x?\?\?>");
  }

  static drovelkit::FindTagsItem Metric() {
    drovelkit::FindTagsItem m;
    m.UUID = kUUID;
    m.MetricName = "cpu";
    m.Type = "numeric";
    return m;
  }

  static constexpr const char* kUUID = "0f7cbd0b-3c3e-4c41-9cf3-5b8ef5c5a3b1";
};

TEST_F(NNTFetch, Replies) {
  const std::string nnt = "application/drovel-nnt";
  const std::string notFound = "{ \"error\": \"metric not found\" }\n";
  const std::string noRollup = "{ \"error\": \"no such rollup\" }\n";
  const std::string withParams = "application/drovel-nnt; charset=binary";
  struct Case {
    const char* name;
    std::vector<ScriptedNode::Reply> script;
    std::optional<std::string> body;  // when it succeeds
    std::string errorEnd;             // when it fails: how the error text ends
    size_t requests;
  } cases[] = {
      {"file", {{200, nnt, "NNT1 bytes"}}, "NNT1 bytes", "", 1},
      {"metric not found", {{404, "text/plain", notFound}}, std::nullopt, "", 1},
      {"no such rollup", {{404, "text/plain", noRollup}}, std::nullopt, "", 1},
      {"no such rollup with a 500", {{500, "text/plain", noRollup}}, std::nullopt, "", 1},
      {"no-data text without its line feed",
       {{404, "text/plain", noRollup.substr(0, noRollup.size() - 1)}},
       std::nullopt,
       "[404] { \"error\": \"no such rollup\" }",
       10},
      {"server error, then the file", {{500, "text/plain", "busy"}, {200, nnt, "F"}}, "F", "", 2},
      {"media type with parameters, then the file", {{200, withParams, "A"}, {200, nnt, "B"}}, "B", "", 2},
      {"media type with parameters every time",
       {{200, withParams, "A"}},
       std::nullopt,
       "Content-Type:[application/drovel-nnt; charset=binary]]",
       10},
      {"empty file", {{200, nnt, ""}}, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node(c.script);
    ::testing::internal::CaptureStdout();
    auto got = Fetch(node);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.errorEnd.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().ends_with(c.errorEnd)) << got.error().message();
    }
    auto paths = node.paths();
    EXPECT_EQ(paths.size(), c.requests);
    for (const auto& p : paths) EXPECT_EQ(p, std::string("/raw/60/") + kUUID + "/eD8/Pz4=");
    // One retry line per failed attempt.
    size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_EQ(lines, c.errorEnd.empty() ? c.requests - 1 : c.requests) << out;
  }
}

TEST_F(NNTFetch, WrongMediaTypeNamesTheHeaders) {
  ScriptedNode node({{200, "application/octet-stream", "x"}, {200, "application/drovel-nnt", "y"}});
  ::testing::internal::CaptureStdout();
  auto got = Fetch(node);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(out.starts_with("Invalid header: map[")) << out;
  EXPECT_NE(out.find(" Content-Type:[application/octet-stream]"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("], retrying..\n")) << out;
}

TEST_F(NNTFetch, ReadMetricConvertsAndEncodes) {
  const std::string nnt = "application/drovel-nnt";
  std::vector<Slot> three(3, libdrovel::DoubleSlot(1));
  struct {
    const char* name;
    ScriptedNode::Reply reply;
    bool buffer;
    std::string error;
  } cases[] = {
      {"file with slots", {200, nnt, File(60, 127 * 60, 130 * 60, three)}, true, ""},
      {"file without a slot at its first time", {200, nnt, File(60, 127 * 60, 130 * 60, {std::nullopt})}, false, ""},
      {"no such rollup", {404, "text/plain", "{ \"error\": \"no such rollup\" }\n"}, false, ""},
      {"not an NNT file", {200, nnt, "NNT1"}, false, "nnt_acquire_transient() failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node({c.reply});
    auto got = readNNTMetricFrom(RunRecord{}, *Client(), Owners(node), 60, Metric(), 7);
    EXPECT_EQ(node.paths().size(), 1u) << "conversion errors are not retried";
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.buffer);
    if (!c.buffer) continue;
    const std::string_view view = (*got)->view();
    const std::vector<uint8_t> buf(view.begin(), view.end());
    ASSERT_TRUE(nntbs::VerifyNNTMergeBuffer(buf.data(), buf.size()));
    EXPECT_EQ(std::string(buf.begin() + 4, buf.begin() + 8), nntbs::nntMergeFileIdentifier);
    nntbs::NNTMergeOp op;
    nntbs::NNT series;
    ASSERT_TRUE(nntbs::GetRootAsNNTMerge(buf.data(), 0).Ops(op, 0) && op.Nnt(series, 0));
    EXPECT_EQ(series.Epoch(), 127u * 60);
    EXPECT_EQ(series.Apocalypse(), 130u * 60);
  }
}

// The rollup path reads all periods of a metric at once through one client.
TEST_F(NNTFetch, PeriodsReadConcurrently) {
  ScriptedNode node([](const std::string& path, size_t) -> ScriptedNode::Reply {
    uint32_t period = std::stoul(path.substr(std::string("/raw/").size()));
    std::vector<Slot> slots(300, libdrovel::DoubleSlot(2));
    return {200, "application/drovel-nnt", File(period, 1000ull * period, 1300ull * period, slots)};
  });
  auto client = Client();
  auto owners = Owners(node);
  const RunRecord run;
  const uint64_t periods[] = {60, 300, 1800, 10800};
  std::vector<base::Result<std::optional<RollupBuffer>>> got(std::size(periods));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(periods); i++) {
    threads.emplace_back([&, i] { got[i] = readNNTMetricFrom(run, *client, owners, periods[i], Metric(), 7); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(periods); i++) {
    ASSERT_TRUE(got[i].has_value() && got[i]->has_value()) << "period " << periods[i];
    const std::string_view view = (*got[i])->view();
    const std::vector<uint8_t> buf(view.begin(), view.end());
    ASSERT_TRUE(nntbs::VerifyNNTMergeBuffer(buf.data(), buf.size()));
    nntbs::NNTMergeOp op;
    nntbs::NNT series;
    ASSERT_TRUE(nntbs::GetRootAsNNTMerge(buf.data(), 0).Ops(op, 0) && op.Nnt(series, 0));
    EXPECT_EQ(series.Epoch(), 1000 * periods[i]);
  }
}

}  // namespace
}  // namespace engine
