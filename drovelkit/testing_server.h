// Test support: small HTTP servers on 127.0.0.1, each on an ephemeral port,
// stopped when they go out of scope. Included only by test programs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_port.h"

namespace drovelkit::testing {

// Requests of the tests go straight to their loopback servers, whatever proxy
// the surrounding environment names; tests that want a proxy set one.
inline const bool kProxiesCleared = [] {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
  return true;
}();

// One recorded request.
struct Seen {
  std::string server;  // the server's name
  std::string method;
  std::string path;
  std::string query;  // the target after "?" as sent, empty when none
  std::string body;
  httplib::Headers headers;
};

// A log shared by several servers, to see the order requests arrived in.
class RequestLog {
 public:
  void Add(Seen s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> All() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> Servers() const {
    std::vector<std::string> out;
    for (const Seen& s : All()) out.push_back(s.server);
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// An HTTP server on 127.0.0.1 with an ephemeral port. Routes are added before
// Start(); every request is recorded in the log.
class TestServer {
 public:
  explicit TestServer(std::string name = "", RequestLog* log = nullptr) : name_(std::move(name)), log_(log) {
    // Recorded once the handler has run, when the body has been read.
    svr_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      Seen s{name_, req.method, req.path, "", req.body, req.headers};
      if (size_t q = req.target.find('?'); q != std::string::npos) s.query = req.target.substr(q + 1);
      own_.Add(s);
      if (log_ != nullptr) log_->Add(s);
    });
  }
  ~TestServer() { Stop(); }

  httplib::Server& server() { return svr_; }

  // Binds and serves; returns once the server accepts connections.
  void Start() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() is lost if it comes before the accept loop has begun.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      svr_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host(); }
  const std::string& name() const { return name_; }
  std::vector<Seen> Requests() const { return own_.All(); }

 private:
  std::string name_;
  RequestLog* log_;
  RequestLog own_;
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int ClosedPort() { return testing_ports::UnusedLoopbackPort(); }

}  // namespace drovelkit::testing
