/*
 * Runs a simulator as a child process for the lifetime of one object, and fetches pages from it
 * over a bare socket. The constructor spawns the child with a private temporary directory, then
 * polls the nodes file the child writes there until it reads as ready. The node lines parsed from
 * it feed the lookups by cluster. Stopping comes before the directory is deleted, and the process
 * id doubles as the flag for whether a child is left to stop.
 */
#include "tests/e2e/sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/e2e-sim-XXXXXX";
  dir_ = mkdtemp(tmpl);
  const std::string nodesFile = dir_ + "/nodes";
  const std::string logFile = dir_ + "/sim.log";
  std::vector<std::string> all = {QUARNELSIM_BIN, "--nodes-file", nodesFile, "--duration", "15m"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, so `all` must not change or go away before the
  // spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added: stdout already points at the log here, so stderr joins it
  // and shares its offset.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = Slurp(nodesFile);
    // The newline after "ready" is part of the match, so a half-written last line doesn't count
    // and the file is read again 50 ms later.
    if (text.find("\nready\n") != std::string::npos || text.starts_with("ready\n")) {
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind != "node") continue;
        SimNode n;
        f >> n.cluster >> n.index >> n.id >> n.url;
        nodes_.push_back(n);
      }
      // A ready file without a single node line counts as a failed start.
      ok_ = !nodes_.empty();
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child exited early and has just been reaped; clearing the id keeps Stop() from
      // signalling a process that is gone.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  log_ = Slurp(logFile);
}

void SimProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 polls 50 ms apart give the child about 5 seconds to exit on SIGTERM.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Zero means still running. If the loop reaped the child, this call returns -1 and SIGKILL is
    // skipped.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

SimProcess::~SimProcess() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<SimNode> SimProcess::nodes(const std::string& cluster) const {
  std::vector<SimNode> out;
  for (const auto& n : nodes_) {
    if (n.cluster == cluster) out.push_back(n);
  }
  return out;
}

std::string SimProcess::url(const std::string& cluster) const {
  for (const auto& n : nodes_) {
    if (n.cluster == cluster) return n.url;
  }
  return "";
}

std::string HttpGet(const std::string& url) {
  // http://127.0.0.1:PORT/path
  std::string rest = url.substr(url.find("//") + 2);
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string path = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  std::string host = hostport.substr(0, hostport.find(':'));
  int port = std::atoi(hostport.substr(hostport.find(':') + 1).c_str());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  // HTTP/1.0 with Connection: close makes the end of the stream mark the end of the reply, so no
  // length needs parsing.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) < 0) {
    close(fd);
    return "";
  }
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  auto body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

}  // namespace e2e
