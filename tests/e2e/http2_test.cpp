// The tool and the verifier with --reuse-connections against clusters whose
// nodes sit behind TLS fronts that speak HTTP/2 (nghttpx, one per node, the
// topology naming the fronts' ports), as clusters reached across networks
// often are: reads and writes of every kind go as streams of shared
// connections, and everything arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fronted.h"
#include "tests/e2e/run.h"
#include "tests/tls_certs.h"

namespace http2_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(Http2Fronts, MigratesAndVerifiesOverSharedConnections) {
  testing_tls::CertSet certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  e2e::FrontedClusters clusters(
      certs, {"name=src store=nnt nodes=3", "name=dst store=nntbs nodes=3"},
      {"--seed",
       "cluster=src account=7 seed=9 span=3h interval=1m text_interval=30m numeric=12 text=4 histogram=2 "
       "numeric_histogram=2 numeric_text=2 rollup_only=2 checks=2 special=true"});
  ASSERT_EQ(clusters.error(), "");
  const std::string src = clusters.url("src"), dst = clusters.url("dst");
  const std::vector<std::string> args = {"--src",
                                         src,
                                         "--src-id",
                                         "7",
                                         "--dest",
                                         dst,
                                         "--dest-id",
                                         "7",
                                         "--src-ca-file",
                                         certs.ca(),
                                         "--dest-ca-file",
                                         certs.ca(),
                                         "--reuse-connections"};
  std::vector<std::string> migrate = args;
  migrate.insert(migrate.end(), {"--concurrency", "8"});
  auto run = e2e::Run(QUARNELMIGRATE_BIN, migrate, {"DROVELKIT_TRACE_REQUESTS=*"});
  // The traces make the output long: a failure shows its end.
  const std::string tail = run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 3000));
  ASSERT_EQ(run.status, 0) << run.err << tail;
  EXPECT_THAT(run.out, Not(HasSubstr("retrying"))) << tail;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\nmigrated [1-9][0-9]* metrics in [^\n]+\n$"))) << tail;
  // Every node was reached through its front. A node's first request finds
  // out that it speaks HTTP/2, on a connection of its own; from then on one
  // connection per node carries everything, whatever is in flight (one more
  // where a connection idled out in a slow, instrumented build). With a
  // connection per request in flight it takes about 60.
  const std::string traced = run.out + run.err;
  const int requests = CountOf(traced, "wrote all headers"), dials = CountOf(traced, "dialing tcp/");
  EXPECT_GT(requests, 100);
  EXPECT_LE(dials, 3 * 6) << requests << " requests";

  auto verify = e2e::Run(QUARNELVERIFY_BIN, args);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // Bodies held back by the write rate limit go on connections of their
  // own; the run copies the same again.
  std::vector<std::string> paced = migrate;
  paced.insert(paced.end(), {"--max-write-rate", "20MB"});
  auto again = e2e::Run(QUARNELMIGRATE_BIN, paced);
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  EXPECT_THAT(again.out, Not(HasSubstr("retrying")));
  verify = e2e::Run(QUARNELVERIFY_BIN, args);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

}  // namespace
}  // namespace http2_test
