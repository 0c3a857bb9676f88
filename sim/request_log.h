// A log of the requests the clusters received, with their bodies, so that a
// benchmark can send the same sequence again without the migration tool (the
// transport floor). Recording is off until started.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
struct Request;
}

namespace sim {

struct LoggedRequest {
  std::string cluster;
  int index = 0;  // node index in its cluster
  std::string method;
  std::string target;  // path and query as the request line carried them
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class RequestLog {
 public:
  // Creates (or empties) the file.
  static base::Result<std::unique_ptr<RequestLog>> Open(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void SetActive(bool on) { active_.store(on); }
  bool active() const { return active_.load(); }

  // Appends the request when recording is on. Transport headers (host,
  // length, connection, encoding, agent, expectations) are left out: a
  // replaying client sets its own.
  void Record(std::string_view cluster, int index, const httplib::Request& req);
  void Record(const LoggedRequest& r);

 private:
  explicit RequestLog(std::FILE* f) : f_(f) {}
  std::mutex mu_;
  std::FILE* f_;
  std::atomic<bool> active_{false};
};

// Reads a whole log back, in the order the requests were recorded.
base::Result<std::vector<LoggedRequest>> ReadRequestLog(const std::string& path);

}  // namespace sim
