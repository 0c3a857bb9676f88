// Test support: nghttpx as a TLS front on 127.0.0.1 that speaks HTTP/2 (and
// HTTP/1.1) to its clients and passes every request on to an HTTP/1.1
// server on 127.0.0.1, as a terminator in front of a node does. Stopped by
// its process id when it goes out of scope. Included only by test programs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_port.h"
#include "tests/tls_certs.h"

namespace testing_h2 {

class Front {
 public:
  // Listens on `port` with the certificate set's server certificate and
  // passes requests on to `backend`; error() is empty once it accepts
  // connections.
  Front(const testing_tls::CertSet& certs, int port, int backend) : port_(port) {
    const std::string log = certs.path("nghttpx-" + std::to_string(port) + ".log");
    const std::vector<std::string> args = {"nghttpx",
                                           "--conf=/dev/null",
                                           "--single-process",
                                           "--no-ocsp",
                                           "--workers=1",
                                           "--frontend=127.0.0.1," + std::to_string(port),
                                           "--backend=127.0.0.1," + std::to_string(backend),
                                           "--errorlog-file=" + log,
                                           "--log-level=WARN",
                                           certs.serverKey(),
                                           certs.serverCert()};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its start-up notice goes to standard error before the log file is open.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, "nghttpx", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = -1;
      error_ = "nghttpx not found (scripts/install-deps installs it)";
      return;
    }
    for (int i = 0; i < 500; ++i) {
      if (Accepts()) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "nghttpx exited at start; see " + log;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "nghttpx did not start listening";
  }
  // On an ephemeral port.
  Front(const testing_tls::CertSet& certs, int backend) : Front(certs, testing_ports::UnusedLoopbackPort(), backend) {}
  ~Front() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace testing_h2
