// The tool against substitute clusters that serve TLS, with a throw-away CA
// and certificates made by openssl: a migration over https:// (the
// destination asking for a client certificate) that verifies, and the
// connections it must refuse, each with a message that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/run.h"
#include "tests/tls_certs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTlsSeed =
    "cluster=src account=7 seed=9 span=3h interval=1m text_interval=30m numeric=4 text=2 histogram=1 "
    "numeric_histogram=1 numeric_text=1 rollup_only=1 checks=2 special=true";

std::vector<std::string> Args(const std::string& src, const std::string& dst, std::vector<std::string> extra) {
  std::vector<std::string> a = {"--src", src, "--src-id", "7", "--dest", dst, "--dest-id", "7"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

class TLSMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    const std::string tls = " tls_cert=" + certs_.serverCert() + " tls_key=" + certs_.serverKey();
    sim_ = std::make_unique<e2e::SimProcess>(
        std::vector<std::string>{"--cluster", "name=src store=nnt nodes=3" + tls, "--cluster",
                                 "name=dst store=nntbs nodes=3" + tls + " tls_client_ca=" + certs_.ca(), "--cluster",
                                 "name=plain store=nntbs nodes=1", "--seed", kTlsSeed});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }

  // Trust in the test CA for both, the client certificate for the
  // destination, then `extra`.
  std::vector<std::string> Trusting(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--src-ca-file",    certs_.ca(),         "--dest-ca-file",  certs_.ca(),
                                  "--dest-cert-file", certs_.clientCert(), "--dest-key-file", certs_.clientKey()};
    a.insert(a.end(), extra.begin(), extra.end());
    return Args(sim_->url("src"), sim_->url("dst"), a);
  }

  testing_tls::CertSet certs_;
  std::unique_ptr<e2e::SimProcess> sim_;
};

// With a new connection per request and with kept connections.
class TLSMigrationPolicy : public TLSMigration, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Connections, TLSMigrationPolicy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "reused" : "fresh"; });

TEST_P(TLSMigrationPolicy, MigratesOverTLSAndVerifies) {
  const std::vector<std::string> policy =
      GetParam() ? std::vector<std::string>{"--reuse-connections"} : std::vector<std::string>{};
  EXPECT_THAT(sim_->url("src"), StartsWith("https://127.0.0.1:"));
  EXPECT_THAT(sim_->url("dst"), StartsWith("https://127.0.0.1:"));
  EXPECT_THAT(sim_->url("plain"), StartsWith("http://127.0.0.1:"));

  // The write limit rides along: the run is slowed, not changed.
  std::vector<std::string> limited = {"--max-write-rate", "2MB"};
  limited.insert(limited.end(), policy.begin(), policy.end());
  auto run = e2e::Run(QUARNELMIGRATE_BIN, Trusting(limited));
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, Not(HasSubstr("retrying")));  // resumed TLS sessions work too
  EXPECT_THAT(run.out, HasSubstr("using source " + sim_->url("src") + "\n"));
  EXPECT_THAT(run.out, HasSubstr("  nnt -> nntbs "));
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\nmigrated [1-9][0-9]* metrics in [^\n]+\n$"))) << run.out;

  // Every node of both clusters was reached over TLS: the nodes learnt from
  // the topology keep the scheme (three nodes, two copies: every metric has
  // owners that are not the bootstrap node).
  auto verify = e2e::Run(QUARNELVERIFY_BIN, Trusting(policy));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST_F(TLSMigration, RefusesWhatItCannotTrustAndSaysWhy) {
  std::string plainAsTLS = sim_->url("plain");
  plainAsTLS.replace(0, 4, "https");
  const std::string src = sim_->url("src"), dst = sim_->url("dst");
  const std::string ca = certs_.ca(), cert = certs_.clientCert(), key = certs_.clientKey();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {Args(src, dst, {"--src-ca-file", certs_.otherCA()}), "ERROR: failed to connect to source " + src + "\n"},
      {Args(src, dst, {"--src-ca-file", certs_.otherCA()}),
       "SSL certificate problem: unable to get local issuer certificate (the node's certificate was refused; "
       "trusted authorities: CA file " +
           certs_.otherCA() + ")"},
      {Args(src, dst, {}), "trusted authorities: the system's)"},
      {Args(src, dst, {"--src-ca-file", ca, "--dest-ca-file", ca}), "asks for a client certificate and none is set"},
      {Args(src, plainAsTLS, {"--src-ca-file", ca, "--dest-ca-file", ca}),
       "the node did not answer TLS; is it serving plain HTTP on this port?"},
      {Args(src, dst, {"--src-ca-file", certs_.path("missing.pem")}),
       "unable to read TLS CA file " + certs_.path("missing.pem") + ": No such file or directory"},
      {Args(src, dst, {"--src-ca-file", ca, "--dest-ca-file", ca, "--dest-key-file", key}),
       "TLS key file " + key + " given without a certificate file"},
      {Args(src, dst, {"--max-write-rate", "fast"}),
       "ERROR: invalid argument for flag `--max-write-rate' (expected rate)"},
      // TLS files for a plain HTTP cluster would be ignored: refused.
      {Args(src, sim_->url("plain"), {"--src-ca-file", ca, "--dest-ca-file", ca}),
       "ERROR: --dest-ca-file applies to an https:// destination only, and --dest " + sim_->url("plain") +
           " is not one\n"},
      {Args(sim_->url("plain"), dst, {"--src-cert-file", cert, "--src-key-file", key}),
       "ERROR: --src-cert-file applies to an https:// source only"},
      // A client certificate without its key, or with another's.
      {Args(src, dst, {"--src-ca-file", ca, "--dest-ca-file", ca, "--dest-cert-file", cert}),
       "TLS certificate file " + cert + " holds no private key, and no key file was given for it"},
      {Args(src, dst,
            {"--src-ca-file", ca, "--dest-ca-file", ca, "--dest-cert-file", cert, "--dest-key-file",
             certs_.serverKey()}),
       "TLS key file " + certs_.serverKey() + " does not match the certificate in " + cert},
  };
  for (const auto& c : cases) {
    auto run = e2e::Run(QUARNELMIGRATE_BIN, c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  // Nothing was written anywhere.
  auto verify = e2e::Run(QUARNELVERIFY_BIN, Trusting());
  EXPECT_EQ(verify.status, 1);
}

}  // namespace
