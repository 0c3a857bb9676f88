// Helpers for tests that talk to substitute clusters over HTTP: one request
// per call on a fresh connection, the path sent exactly as given.
#pragma once

#include <chrono>
#include <string>

#include <httplib.h>

namespace sim::testing {

struct HttpReply {
  bool ok = false;  // a reply arrived (whatever its status)
  std::string error;
  int status = 0;
  std::string body;
  httplib::Headers headers;

  // A missing header and an empty one both give an empty string; use headers itself to tell them
  // apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline HttpReply Send(const std::string& base_url, const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& content_type = {},
                      const httplib::Headers& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  httplib::Client cli(base_url);
  // Callers escape the path themselves, as in "disk%2Fsda%20read", so the client's own encoding
  // stays off.
  cli.set_url_encode(false);
  cli.set_keep_alive(false);
  cli.set_connection_timeout(std::chrono::seconds(5));
  // Limits each wait for data, not the whole exchange; connecting has its own five seconds.
  cli.set_read_timeout(timeout);
  auto send = [&]() -> httplib::Result {
    // Any method other than these two, in capitals, goes out as a GET, and body and content_type
    // are then dropped.
    if (method == "POST") return cli.Post(path, headers, body, content_type);
    if (method == "DELETE") return cli.Delete(path, headers);
    return cli.Get(path, headers);
  };
  httplib::Result res = send();
  HttpReply r;
  // A failed Result holds no response, so this check must come before the fields are read. The
  // reply then keeps status 0.
  if (!res) {
    r.error = httplib::to_string(res.error());
    return r;
  }
  r.ok = true;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  return r;
}

inline HttpReply Get(const std::string& base_url, const std::string& path, const httplib::Headers& headers = {}) {
  return Send(base_url, "GET", path, {}, {}, headers);
}

inline HttpReply Post(const std::string& base_url, const std::string& path, const std::string& body,
                      const std::string& content_type = {}) {
  return Send(base_url, "POST", path, body, content_type);
}

}  // namespace sim::testing
