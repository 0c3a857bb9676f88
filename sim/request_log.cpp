/*
 * Writes received requests to a binary file as counted records and parses them back. The header
 * and byte counts on a record's first line tell ReadRequestLog how far each part extends, so
 * bodies may hold newlines or NUL bytes.
 */
#include "sim/request_log.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

namespace sim {

namespace {

// One record: a line "<cluster> <index> <method> <target> <headers> <body
// bytes>", one "name: value" line per header, then the body bytes and a
// newline.
bool Skipped(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kSkip = {
      "host",        "content-length", "connection", "accept-encoding", "user-agent", "expect",
      "remote_addr", "remote_port",    "local_addr", "local_port",      "te",         "transfer-encoding"};
  // Sizes are compared first because strncasecmp looks at just the first s.size() characters:
  // without that, "te" would also match "test".
  for (std::string_view s : kSkip) {
    if (s.size() == name.size() && strncasecmp(s.data(), name.data(), s.size()) == 0) return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<RequestLog>> RequestLog::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Failf("cannot create request log {}: {}", path, std::strerror(errno));
  return std::unique_ptr<RequestLog>(new RequestLog(f));
}

RequestLog::~RequestLog() { std::fclose(f_); }

void RequestLog::Record(std::string_view cluster, int index, const httplib::Request& req) {
  if (!active()) return;
  LoggedRequest r;
  r.cluster = cluster;
  r.index = index;
  r.method = req.method;
  r.target = req.target;
  for (const auto& [k, v] : req.headers) {
    if (!Skipped(k)) r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  Record(r);
}

// Formats the head before taking the lock, then writes head, body and newline under it, so records
// of concurrent requests don't interleave. The first line is read back split on whitespace, so
// cluster, method and target must contain none.
void RequestLog::Record(const LoggedRequest& r) {
  std::string head =
      fmt::format("{} {} {} {} {} {}\n", r.cluster, r.index, r.method, r.target, r.headers.size(), r.body.size());
  for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\n", k, v);
  std::lock_guard lock(mu_);
  std::fwrite(head.data(), 1, head.size(), f_);
  std::fwrite(r.body.data(), 1, r.body.size(), f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

base::Result<std::vector<LoggedRequest>> ReadRequestLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("cannot open request log {}", path);
  std::vector<LoggedRequest> out;
  std::string line;
  // Running out of input here, between records, ends the log normally; inside a record it is an
  // error.
  while (std::getline(in, line)) {
    LoggedRequest r;
    size_t headers = 0, body = 0;
    std::istringstream fields(line);
    if (!(fields >> r.cluster >> r.index >> r.method >> r.target >> headers >> body)) {
      return base::Failf("request log {}: bad record line {}", path, out.size() + 1);
    }
    for (size_t i = 0; i < headers; ++i) {
      if (!std::getline(in, line)) return base::Failf("request log {}: record {} cut short", path, out.size() + 1);
      // Splits at the first ": ", so a value may contain that sequence itself.
      size_t colon = line.find(": ");
      if (colon == std::string::npos)
        return base::Failf("request log {}: bad header in record {}", path, out.size() + 1);
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    r.body.resize(body);
    // The newline after the body is not part of its byte count; checking it catches a count that
    // doesn't match the data.
    if (!in.read(r.body.data(), static_cast<std::streamsize>(body)) || in.get() != '\n') {
      return base::Failf("request log {}: record {} cut short", path, out.size() + 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace sim
