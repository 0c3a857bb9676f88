// HTTP requests and replies as the client sees them, and the sender interface
// with its libcurl implementation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drovelkit/url.h"
#include "drovelkit/config.h"
#include "drovelkit/context.h"
#include "drovelkit/rate_limit.h"

namespace drovelkit {

// "x-topo-0" -> "X-Topo-0": the first letter and every letter after "-"
// upper-case, the others lower-case. Keys with characters outside the token
// set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// An HTTP header set: canonical keys mapped to their values in order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // First value of `key`, empty when none.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }

  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  const Map& map() const { return m_; }
  // The map in its default text form: "map[Key:[v1 v2] Other:[v]]", keys sorted.
  std::string String() const;

 private:
  Map m_;
};

// The bytes a request sends. Either borrowed (the bytes stay where they lie;
// their owner keeps them alive and unchanged while the request is in use) or
// held (kept alive by the body and every copy of it). Copying a body never
// copies its bytes: every attempt of one request sends the same buffer.
class Body {
 public:
  Body() = default;
  Body(std::string bytes) : held_(std::make_shared<const std::string>(std::move(bytes))), view_(*held_) {}
  Body(const char* bytes) : Body(std::string(bytes)) {}
  static Body Borrow(std::string_view bytes) {
    Body b;
    b.view_ = bytes;
    return b;
  }

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  friend bool operator==(const Body& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const std::string> held_;
  std::string_view view_;
};

// One outgoing request.
struct Request {
  std::string method;
  URL url;  // complete URL
  Header header;
  Body body;          // sent with an exact Content-Length
  bool close = true;  // "Connection: close"
  ContextPtr ctx;     // none: never cancelled
  // When set, the sender reports the progress of the transfer through it,
  // one event text per call (without the "TRACE-%d: " prefix or newline).
  std::function<void(std::string_view)> trace;
  // Set by the sender: how long it held the request back for the body rate
  // limit, before sending it and between the pieces of its body.
  std::chrono::nanoseconds rateLimitWait{0};

  // The request as it goes on the wire: request line, headers, blank line,
  // body.
  std::string Dump() const;
};

// One reply, read to its end.
struct Response {
  int status = 0;
  std::string status_text;  // "200 OK"
  std::string proto;        // "HTTP/1.1"
  Header header;
  std::string body;  // with spare capacity for in-place JSON parsing
};

// Sends requests. Implementations are safe for use by several threads.
class httpClient {
 public:
  virtual ~httpClient() = default;
  // Sends `req` and reads the whole reply. No reply at all is an error; a
  // reply of any status is not.
  virtual base::Result<Response> Do(Request& req) = 0;
};

struct HTTPSettings {
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds dial_timeout{std::chrono::milliseconds(500)};
  // Largest reply body, counted after decompression; a larger one fails the
  // request as soon as it passes the limit.
  int64_t max_reply_size = int64_t{1} << 30;
  // Trust, client certificate and key for https:// requests.
  TLSFiles tls;
  // Every attempt takes its body's bytes from it before it connects (the
  // wait does not count against the time-outs); none: no limit.
  RateLimiterPtr body_limit;
  // Connections kept after a reply and used again by later requests to the
  // same node, from any thread; off: a new connection per request.
  bool reuse_connections = false;
  // With reuse: idle connections kept per node; one more is closed when its
  // request ends. A node that serves each connection on a thread of its own
  // keeps a thread waiting for every idle connection, so this stays well
  // below the threads a node has: requests beyond it get a new connection
  // the node can serve once an idle one is closed.
  size_t max_idle_per_node = 8;
  // With reuse: a TLS node that answered over HTTP/2 gets its requests as
  // streams of shared connections; off, one request at a time per connection
  // for it too.
  bool http2_streams = true;
};

// Longest request target (path and query) a request may carry. A longer one
// cannot be sent to any node: the request fails at once, with an error of
// kind kUnsendable, and is not tried on other nodes.
inline constexpr size_t kMaxRequestTarget = 256 * 1024;
inline constexpr std::string_view kUnsendable = "unsendable";

// The sender's settings from a client configuration.
HTTPSettings HTTPSettingsFromConfig(const Config& cfg);

// The libcurl sender: per-request and connect time-outs, TCP keep-alive 30 s,
// IPv6/IPv4 fallback, proxies from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (or their
// lower-case forms) read at every request, a new connection per request
// (or, with reuse_connections, connections kept per node and taken by any
// thread's next request to it, a request whose kept connection the node had
// closed sent again once on a new one within the same call; a TLS node that
// answered over HTTP/2 then gets every request without a paced body as a
// stream of shared connections, driven by one waiting caller at a time),
// redirects followed up to the tenth ("stopped after 10 redirects"),
// compressed replies asked for and expanded (the body bounded by
// max_reply_size after expansion: "reply from <node> exceeds <limit> after
// decompression"), HTTP/2 tried on TLS, a 10 s wait
// for "100 Continue". A request's context aborts the transfer when it ends.
// TLS: peers are always verified, against the settings' CA file when given
// (the system's store otherwise), both it and the client certificate read
// once per process for every client with the same files, and sessions
// resumed only among those clients; an https:// request follows redirects
// to https:// only.
std::shared_ptr<httpClient> newHTTPClient(const HTTPSettings& settings);

// The proxy URL the environment names for `url`, or none for a direct
// connection.
std::optional<std::string> proxyForURL(const URL& url);

// Calls curl_global_init once per process; safe from any thread.
void ensureCurlGlobalInit();

}  // namespace drovelkit
