/*
 * Checks how the environment's proxy variables are applied, first on the choice made for a URL and
 * then on real requests. The environment belongs to the whole process, so each change goes through
 * an EnvGuard that undoes it at the end of its scope. The end-to-end test starts a real proxy
 * process and tells the two routes apart by the Via header the proxy adds.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "drovelkit/client.h"
#include "drovelkit/testing_client.h"

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace drovelkit {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  // A null value unsets the variable. Only the first call for a name saves the old value, so
  // several changes in one test still restore what was there before it.
  void Set(const std::string& k, const char* v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      // Copied into a string, since a later setenv may invalidate the pointer getenv returned.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      ::setenv(k.c_str(), v, 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Proxy, ChosenPerSchemeAndSkippedByNoProxy) {
  struct Case {
    const char* httpProxy;
    const char* lowerHTTP;
    const char* httpsProxy;
    const char* noProxy;
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"p:1", nullptr, nullptr, nullptr, "http://h:80/x", "http://p:1"},
      {nullptr, "http://q:2", nullptr, nullptr, "http://h/x", "http://q:2"},
      {"http://p:1", "http://q:2", nullptr, nullptr, "http://h/x", "http://p:1"},
      {"http://p:1", nullptr, nullptr, nullptr, "https://h/x", std::nullopt},
      {nullptr, nullptr, "http://s:3", nullptr, "https://h/x", "http://s:3"},
      {"http://p:1", nullptr, nullptr, "*", "http://h/x", std::nullopt},
      {"http://p:1", nullptr, nullptr, "other, h", "http://h:9/x", std::nullopt},
      {"http://p:1", nullptr, nullptr, "h:9", "http://h:9/x", std::nullopt},
      {"http://p:1", nullptr, nullptr, "h:8", "http://h:9/x", "http://p:1"},
      {"http://p:1", nullptr, nullptr, "example.com", "http://a.example.com/", std::nullopt},
      {"http://p:1", nullptr, nullptr, ".example.com", "http://example.com/", "http://p:1"},
      {"http://p:1", nullptr, nullptr, "ample.com", "http://example.com/", "http://p:1"},
      {"http://p:1", nullptr, nullptr, "10.0.0.0/8", "http://10.2.3.4:5/", std::nullopt},
      {"http://p:1", nullptr, nullptr, "10.0.0.0/8", "http://11.2.3.4:5/", "http://p:1"},
      {"http://p:1", nullptr, nullptr, "H", "http://h/", std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.Set("HTTP_PROXY", c.httpProxy);
    env.Set("http_proxy", c.lowerHTTP);
    env.Set("HTTPS_PROXY", c.httpsProxy);
    // Cleared, as is no_proxy below, so that values from the surrounding environment cannot change
    // the outcome.
    env.Set("https_proxy", nullptr);
    env.Set("NO_PROXY", c.noProxy);
    env.Set("no_proxy", nullptr);
    EXPECT_EQ(proxyForURL(URL::Parse(c.url).value()), c.want) << c.url << " NO_PROXY=" << (c.noProxy ? c.noProxy : "");
  }
}

// A forwarding proxy on 127.0.0.1, run from its own temporary configuration
// and stopped by its process id.
class LoopbackProxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  bool Start() {
    if (::access(kBinary, X_OK) != 0) return false;
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("drovelkit-proxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = testing::ClosedPort();
    const std::string conf = (dir_ / "proxy.conf").string();
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\nAllow 127.0.0.1\n"
                        << "LogLevel Critical\nLogFile \"" << (dir_ / "proxy.log").string() << "\"\n";
    // With -d the proxy stays in the foreground, so the spawned id remains the one to signal and
    // wait for.
    const char* argv[] = {kBinary, "-d", "-c", conf.c_str(), nullptr};
    if (posix_spawn(&pid_, kBinary, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    // Up to 200 probes with 20 ms between them allow about 4 s for startup, plus the time the
    // probes take.
    for (int i = 0; i < 200; ++i) {
      httplib::Client probe("127.0.0.1", port_);
      probe.set_connection_timeout(0, 50000);
      if (probe.Get("http://127.0.0.1:1/")) return true;  // any reply: it is listening
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ~LoopbackProxy() {
    // The check matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Comes after waitpid, so the proxy has exited before its configuration and log are deleted.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

TEST(Proxy, RequestsGoThroughTheProxyUnlessExcluded) {
  LoopbackProxy proxy;
  if (!proxy.Start()) GTEST_SKIP() << "no proxy program available";
  testing::OneNodeClient one("S");
  one.server.server().Get("/state", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Via") ? "proxied" : "direct", "text/plain");
  });
  one.Start();
  auto& s = one.server;
  // On failure this returns the error text, so a failed comparison shows why.
  auto get = [&] {
    RequestResult r = one.client->DoRequest(one.node, "GET", "/state");
    return r ? *r.body : r.err->message();
  };

  EnvGuard env;
  EXPECT_EQ(get(), "direct");
  env.Set("HTTP_PROXY", proxy.url().c_str());
  EXPECT_EQ(get(), "proxied");
  env.Set("NO_PROXY", "127.0.0.1");
  EXPECT_EQ(get(), "direct");
  // The entry names the next port, not the server's, so it excludes nothing here.
  env.Set("NO_PROXY", ("127.0.0.1:" + std::to_string(s.port() + 1)).c_str());
  EXPECT_EQ(get(), "proxied");
  env.Set("NO_PROXY", nullptr);
  // HTTP_PROXY has to go first, since it would hide the lower-case variable.
  env.Set("HTTP_PROXY", nullptr);
  env.Set("http_proxy", proxy.url().c_str());
  EXPECT_EQ(get(), "proxied");
  // Proxied requests reach the server too, so all five calls are counted.
  EXPECT_EQ(s.Requests().size(), 5u);
}

TEST(Proxy, AnUnreachableProxyIsNamedWithoutItsCredentials) {
  testing::OneNodeClient one("S");
  one.server.server().Get(
      "/state", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  one.Start();
  const std::string proxy = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  EnvGuard env;
  // The credentials are part of the variable, yet the message must name the proxy by scheme, host
  // and port alone.
  env.Set("HTTP_PROXY", ("http://user:secret@" + proxy).c_str());
  RequestResult r = one.client->DoRequest(one.node, "GET", "/state");
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.err->message().find("cannot reach the proxy http://" + proxy + " that the environment names for " + one.url()),
      std::string::npos)
      << r.err->message();
  EXPECT_EQ(r.err->message().find("secret"), std::string::npos);
  EXPECT_TRUE(r.err->Is("connect"));
}

}  // namespace
}  // namespace drovelkit
