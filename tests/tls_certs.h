// Test support: a throw-away certificate authority and certificates made
// with the openssl command in a temporary directory, removed again when the
// set goes out of scope. Included only by test programs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace testing_tls {

class CertSet {
 public:
  // Makes, in a new temporary directory: two unrelated CAs ("ca" and
  // "other-ca"); a server certificate for 127.0.0.1 and localhost signed by
  // "ca"; a client certificate signed by "ca". Every key is an EC P-256 key.
  // On failure ok() is false and error() says which step failed.
  CertSet() {
    char dir[] = "/tmp/tls-certs-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    {
      std::ofstream ext(path("server.ext"));
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
    }
    {
      std::ofstream ext(path("client.ext"));
      ext << "extendedKeyUsage=clientAuth\n";
    }
    (void)(MakeCA("ca") && MakeCA("other-ca") && MakeSigned("server", "127.0.0.1") &&
           MakeSigned("client", "quarnel test client"));
  }
  ~CertSet() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  CertSet(const CertSet&) = delete;
  CertSet& operator=(const CertSet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

  std::string ca() const { return path("ca.pem"); }
  std::string otherCA() const { return path("other-ca.pem"); }
  std::string serverCert() const { return path("server.pem"); }
  std::string serverKey() const { return path("server.key"); }
  std::string clientCert() const { return path("client.pem"); }
  std::string clientKey() const { return path("client.key"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  bool MakeCA(const std::string& name) {
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj", "/CN=" + name});
  }
  bool MakeSigned(const std::string& name, const std::string& cn) {
    return Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + cn}) &&
           Openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", ca(), "-CAkey", path("ca.key"),
                    "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path(name + ".ext")});
  }

  // Runs openssl (found on PATH) quietly; records the first failure.
  bool Openssl(const std::vector<std::string>& args) {
    if (!error_.empty()) return false;
    std::vector<std::string> all = {"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = path("openssl.log");
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      error_ = "openssl " + args[0] + " failed" + (rc != 0 ? " to start (is the openssl package installed?)" : "") +
               ": " + text;
      return false;
    }
    return true;
  }

  std::string dir_;
  std::string error_;
};

}  // namespace testing_tls
