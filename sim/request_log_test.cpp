/*
 * Starts simulated clusters, sends them HTTP requests and switches recording through /_sim/record,
 * then checks what ReadRequestLog returns, or that the switch is refused when no record file is
 * set.
 */
#include "sim/request_log.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sim/sim.h"
#include "sim/testing.h"

namespace sim {
namespace {

using testing::Post;
using testing::Send;

// Only the requests sent while recording is on are kept, with their target
// as sent, their own headers (not the transport's) and their bodies byte for
// byte, and in order.
TEST(RequestLog, RecordsWhileOnAndReadsBack) {
  // The process ID in the name keeps test processes running at the same time from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("request-log-" + std::to_string(getpid()))).string();
  SimSettings settings;
  settings.clusters.push_back(ClusterSettings{});
  settings.record_file = path;
  auto sim = Sim::Start(settings);
  ASSERT_TRUE(sim) << sim.error().message();
  const std::string url = (*sim)->clusters()[0]->node(1).url();

  EXPECT_EQ(Send(url, "GET", "/state").status, 200);  // not recorded
  EXPECT_EQ(Post(url, "/_sim/record", "start").status, 200);
  // The explicit length 5 keeps the bytes after the NUL. The newline and the NUL check that the
  // body is read by count, not up to a delimiter.
  std::string body("a\nb\0c", 5);
  Send(url, "POST", "/raw?x=%2F1", body, "application/octet-stream", {{"X-Drovel-Test", "v 1"}});
  Send(url, "GET", "/stats.json");
  EXPECT_EQ(Post(url, "/_sim/record", "stop").status, 200);
  Send(url, "GET", "/state");  // not recorded
  EXPECT_EQ(Post(url, "/_sim/record", "again").status, 400);
  (*sim)->Stop();

  auto log = ReadRequestLog(path);
  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  std::filesystem::remove(path);
  ASSERT_TRUE(log) << log.error().message();
  // Two records: the start and stop requests themselves must not appear.
  ASSERT_EQ(log->size(), 2u);
  const LoggedRequest& w = (*log)[0];
  EXPECT_EQ(w.cluster, "cluster");
  EXPECT_EQ(w.index, 1);
  EXPECT_EQ(w.method, "POST");
  // The escape must still read %2F, not a decoded slash.
  EXPECT_EQ(w.target, "/raw?x=%2F1");
  EXPECT_EQ(w.body, body);
  bool custom = false;
  for (const auto& [k, v] : w.headers) {
    EXPECT_NE(k, "Host");
    EXPECT_NE(k, "Content-Length");
    if (k == "X-Drovel-Test") custom = v == "v 1";
  }
  EXPECT_TRUE(custom);
  EXPECT_EQ((*log)[1].target, "/stats.json");
  EXPECT_TRUE((*log)[1].body.empty());
}

TEST(RequestLog, WithoutAFileRecordingIsRefused) {
  SimSettings settings;
  settings.clusters.push_back(ClusterSettings{});
  auto sim = Sim::Start(settings);
  ASSERT_TRUE(sim) << sim.error().message();
  EXPECT_EQ(Post((*sim)->clusters()[0]->node(0).url(), "/_sim/record", "start").status, 404);
}

}  // namespace
}  // namespace sim
