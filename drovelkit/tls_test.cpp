// The sender over TLS against loopback servers with throw-away certificates,
// with a new connection per request and with kept connections: which
// authorities are trusted, the client certificate, what is read once per
// process, which sessions are resumed, and the messages for the ways a TLS
// connection fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <thread>
#include <vector>

#include "drovelkit/client.h"
#include "drovelkit/testing_server.h"
#include "drovelkit/tls.h"
#include "tests/tls_certs.h"

namespace drovelkit {
namespace {

using ::testing::HasSubstr;

const testing_tls::CertSet& Certs() {
  static testing_tls::CertSet certs;
  return certs;
}

// An https server on 127.0.0.1 with the test server certificate; with
// `clientCA`, it asks for a client certificate signed by it.
class TLSServer {
 public:
  explicit TLSServer(const char* clientCA = nullptr)
      : svr_(Certs().serverCert().c_str(), Certs().serverKey().c_str(), clientCA) {
    // With client certificates asked for, OpenSSL resumes only sessions
    // that carry a context of the server's.
    static constexpr unsigned char kSessionContext[] = "tls_test";
    SSL_CTX_set_session_id_context(svr_.ssl_context(), kSessionContext, sizeof kSessionContext - 1);
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      if (req.path == "/moved") {
        res.status = 302;
        res.set_header("Location", redirect_);
        return;
      }
      res.set_content("hello over tls", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TLSServer() {
    svr_.stop();
    thread_.join();
  }
  bool valid() const { return svr_.is_valid(); }
  std::string url(const std::string& path = "/") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void redirectTo(std::string to) { redirect_ = std::move(to); }
  int hits() const { return hits_; }
  // Hand-shakes the server finished by resuming an earlier session.
  long resumed() const { return SSL_CTX_sess_hits(svr_.ssl_context()); }

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::string redirect_;
};

base::Result<Response> Send(httpClient& client, const std::string& url) {
  Request req;
  req.method = "GET";
  req.url = URL::Parse(url).value();
  return client.Do(req);
}

// Runs with a new connection per request and with kept connections.
class TLS : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(Certs().ok()) << Certs().error(); }

  std::shared_ptr<httpClient> Client(const TLSFiles& tls) const {
    HTTPSettings s;
    s.timeout = std::chrono::seconds(10);
    s.tls = tls;
    s.reuse_connections = GetParam();
    return newHTTPClient(s);
  }
  // One request of a client of its own.
  base::Result<Response> Get(const std::string& url, const TLSFiles& tls) const { return Send(*Client(tls), url); }
};

INSTANTIATE_TEST_SUITE_P(Connections, TLS, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "reused" : "fresh"; });

TEST_P(TLS, TrustComesFromTheCAFileOrTheSystemStore) {
  TLSServer server;
  ASSERT_TRUE(server.valid());
  auto ok = Get(server.url(), {.caFile = Certs().ca()});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello over tls");

  // The system's authorities do not know the test CA, and another CA's file
  // replaces them: both refuse the node, naming where trust came from.
  auto system = Get(server.url(), {});
  ASSERT_FALSE(system);
  EXPECT_THAT(system.error().message(),
              HasSubstr("(the node's certificate was refused; trusted authorities: the system's)"));
  auto other = Get(server.url(), {.caFile = Certs().otherCA()});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("SSL certificate problem"));
  EXPECT_THAT(other.error().message(), HasSubstr("trusted authorities: CA file " + Certs().otherCA()));

  // A CA file that holds no certificate trusts nothing: refused in the
  // words curl uses for it.
  auto none = Get(server.url(), {.caFile = Certs().serverKey()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "GET \"" + server.url() + "\": error setting certificate file: " + Certs().serverKey());
}

// Many requests on many threads, through one client and through clients
// of their own, read the authorities and the client certificate once; the
// system's authorities too, refusing every request as the first.
TEST_P(TLS, TrustAndClientCertificateAreReadOncePerProcess) {
  TLSServer server(Certs().ca().c_str());
  ASSERT_TRUE(server.valid());
  const TLSFiles full{Certs().ca(), Certs().clientCert(), Certs().clientKey()};
  auto shared = Client(full);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, refused{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto own = Client(full);
      for (int j = 0; j < 3; ++j) {
        for (httpClient* c : {shared.get(), own.get()}) {
          auto r = Send(*c, server.url());
          ok += r.has_value();
          if (!r) ADD_FAILURE() << r.error().message();
        }
        auto system = Get(server.url(), {});
        refused += !system && system.error().message().find("trusted authorities: the system's") != std::string::npos;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 24);
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(TLSMaterial::For(full).Loads(), 2);  // the store, the certificate
  EXPECT_EQ(TLSMaterial::For({}).Loads(), 1);
}

// Every request still opens a connection of its own, but after the first
// one the node resumes the session instead of a full hand-shake; the session
// is never a way around the trust check.
TEST_P(TLS, SessionsAreResumedAcrossRequestsAndThreadsButTrustIsStillChecked) {
  TLSServer server;
  ASSERT_TRUE(server.valid());
  for (int i = 0; i < 4; ++i) {
    auto r = Get(server.url(), {.caFile = Certs().ca()});
    ASSERT_TRUE(r) << r.error().message();
  }
  // Another thread's handle takes the session the others left.
  std::thread([&] {
    auto r = Get(server.url(), {.caFile = Certs().ca()});
    EXPECT_TRUE(r) << r.error().message();
  }).join();
  EXPECT_EQ(server.hits(), 5);
  EXPECT_EQ(server.resumed(), 4);

  // A client that does not trust the node's authority gets no session
  // from the ones that did: it is refused as before.
  auto other = Get(server.url(), {.caFile = Certs().otherCA()});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("SSL certificate problem"));
  auto system = Get(server.url(), {});
  ASSERT_FALSE(system);
  EXPECT_THAT(system.error().message(), HasSubstr("the node's certificate was refused"));
  EXPECT_EQ(server.hits(), 5);
  EXPECT_EQ(server.resumed(), 4);

  // A client that trusts the node through other files makes sessions of its
  // own, and resumes them.
  const std::string bundle = Certs().path("ca-bundle.pem");
  {
    std::ofstream out(bundle);
    out << std::ifstream(Certs().otherCA()).rdbuf() << std::ifstream(Certs().ca()).rdbuf();
  }
  for (int i = 0; i < 2; ++i) {
    auto r = Get(server.url(), {.caFile = bundle});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(server.resumed(), 4 + i);
  }
}

TEST_P(TLS, ClientCertificateWhenTheNodeAsksForOne) {
  TLSServer server(Certs().ca().c_str());
  ASSERT_TRUE(server.valid());
  auto with = Get(server.url(), {Certs().ca(), Certs().clientCert(), Certs().clientKey()});
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->status, 200);

  auto without = Get(server.url(), {.caFile = Certs().ca()});
  ASSERT_FALSE(without);
  // Where TLS 1.3 lets the node's refusal reach the client (its alert, or
  // only the closed connection), the message gives both causes.
  EXPECT_THAT(without.error().message(), HasSubstr("asks for a client certificate and none is set"));
  // A certificate the node's CA did not sign: the server's own one will do.
  auto foreign = Get(server.url(), {Certs().ca(), Certs().path("other-ca.pem"), Certs().path("other-ca.key")});
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(),
              HasSubstr("asks for a client certificate and it does not accept " + Certs().path("other-ca.pem")));
}

TEST_P(TLS, PlainHTTPPortSaysTheNodeDidNotAnswerTLS) {
  testing::TestServer plain;
  plain.server().Get(".*",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.Start();
  auto r = Get("https://" + plain.host() + "/", {.caFile = Certs().ca()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("the node did not answer TLS; is it serving plain HTTP on this port?"));
}

TEST_P(TLS, PlainHTTPToATLSPortHintsAtHTTPS) {
  TLSServer server;
  ASSERT_TRUE(server.valid());
  std::string url = server.url();
  url.replace(0, 5, "http");
  auto r = Get(url, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("(the node may serve TLS on this port: is an https:// URL meant?)"));
}

TEST_P(TLS, RedirectNeverLeavesTLS) {
  testing::TestServer plain;
  plain.server().Get(".*",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.Start();
  TLSServer server;
  server.redirectTo(plain.url() + "/x");
  auto down = Get(server.url("/moved"), {.caFile = Certs().ca()});
  EXPECT_FALSE(down);
  EXPECT_TRUE(plain.Requests().empty());

  server.redirectTo(server.url("/there"));
  auto along = Get(server.url("/moved"), {.caFile = Certs().ca()});
  ASSERT_TRUE(along) << along.error().message();
  EXPECT_EQ(along->body, "hello over tls");
}

TEST(ConfigTLS, FilesMustBeReadableAndAKeyNeedsACertificate) {
  auto cfg = NewConfig().value();
  const std::pair<TLSFiles, std::string> bad[] = {
      {{.caFile = "/nonexistent/ca.pem"}, "unable to read TLS CA file /nonexistent/ca.pem: No such file or directory"},
      {{.certFile = "/nonexistent/c.pem"},
       "unable to read TLS certificate file /nonexistent/c.pem: No such file or directory"},
      {{.keyFile = "/dev/null"}, "unable to read TLS key file /dev/null: the file is empty"},
  };
  for (const auto& [tls, want] : bad) {
    auto r = cfg->SetTLS(tls);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  ASSERT_TRUE(Certs().ok()) << Certs().error();
  // A key without its certificate, a certificate without its key, a key of
  // another certificate, and files that hold something else.
  const std::string cert = Certs().clientCert(), key = Certs().clientKey(), otherKey = Certs().path("other-ca.key");
  const std::pair<TLSFiles, std::string> mismatched[] = {
      {{.keyFile = key}, "TLS key file " + key + " given without a certificate file"},
      {{.certFile = cert}, "TLS certificate file " + cert + " holds no private key, and no key file was given for it"},
      {{.certFile = cert, .keyFile = otherKey},
       "TLS key file " + otherKey + " does not match the certificate in " + cert},
      {{.certFile = cert, .keyFile = Certs().ca()},
       "TLS key file " + Certs().ca() +
           " holds no PEM private key (or one protected by a passphrase, which is not "
           "supported)"},
      {{.certFile = key, .keyFile = key}, "TLS certificate file " + key + " holds no PEM certificate"},
  };
  for (const auto& [tls, want] : mismatched) {
    auto r = cfg->SetTLS(tls);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(cfg->TLS(), TLSFiles{});
  const TLSFiles full{Certs().ca(), Certs().clientCert(), Certs().clientKey()};
  ASSERT_TRUE(cfg->SetTLS(full));
  EXPECT_EQ(cfg->TLS(), full);
  EXPECT_EQ(HTTPSettingsFromConfig(*cfg).tls, full);
  // One file holding both is a certificate with its key.
  const std::string both = Certs().path("client-both.pem");
  {
    std::ofstream out(both);
    out << std::ifstream(cert).rdbuf() << std::ifstream(key).rdbuf();
  }
  auto combined = cfg->SetTLS({.certFile = both});
  EXPECT_TRUE(combined) << combined.error().message();
}

}  // namespace
}  // namespace drovelkit
