// A quarnelsim process for one test: started with the given arguments on
// loopback ephemeral ports, stopped by its process id when the test ends.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct SimNode {
  std::string cluster;
  int index = 0;
  std::string id;
  std::string url;
};

class SimProcess {
 public:
  // Starts quarnelsim with `args` (plus --nodes-file and a duration bound) and
  // waits until it reports ready. ok() tells whether it came up.
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  std::vector<SimNode> nodes(const std::string& cluster) const;
  // The URL of the first node of a cluster.
  std::string url(const std::string& cluster) const;
  void Stop();

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string dir_;
  std::string log_;
  std::vector<SimNode> nodes_;
};

// GET on a URL through a plain socket; returns the body ("" on failure).
std::string HttpGet(const std::string& url);

}  // namespace e2e
