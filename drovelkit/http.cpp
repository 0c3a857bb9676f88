#include "drovelkit/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>

#include "base/bytesize.h"
#include "base/output.h"
#include "drovelkit/body_sink.h"
#include "drovelkit/tls.h"

namespace drovelkit {

// ---------------------------------------------------------------------------
// Header maps

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "[a b]": a list of values as the traces print it.
std::string formatList(const std::vector<std::string>& vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out += ' ';
    out += vs[i];
  }
  out += ']';
  return out;
}

std::string formatHeaderMap(const Header& h) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : h) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += formatList(vs);
  }
  out += ']';
  return out;
}

}  // namespace

std::string Header::String() const { return formatHeaderMap(*this); }

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!isTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) { m_[CanonicalHeaderKey(key)].emplace_back(value); }

void Header::Set(std::string_view key, std::string_view value) { m_[CanonicalHeaderKey(key)] = {std::string(value)}; }

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

std::string Header::Get(std::string_view key) const {
  const auto* vs = Values(key);
  return vs == nullptr || vs->empty() ? std::string() : vs->front();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

bool sendsBody(const Request& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

bool asksCompression(const Request& req) { return !req.header.Has("Accept-Encoding") && req.method != "HEAD"; }

}  // namespace

std::string Request::Dump() const {
  std::string out;
  out += method;
  out += ' ';
  out += url.RequestURI();
  out += " HTTP/1.1\r\n";
  out += "Host: ";
  out += url.host;
  out += "\r\n";
  for (const auto& [k, vs] : header) {
    for (const std::string& v : vs) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  if (sendsBody(*this) && !header.Has("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", body.size());
  }
  if (close && !header.Has("Connection")) out += "Connection: close\r\n";
  if (asksCompression(*this)) out += "Accept-Encoding: gzip\r\n";
  out += "\r\n";
  out += body.view();
  return out;
}

// ---------------------------------------------------------------------------
// Proxies

namespace {

std::string getenvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
  std::string t(s);
  in_addr a{};
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Whether NO_PROXY's `list` excludes `host` (no brackets) on `port`.
bool noProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  std::string h = toLower(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = toLower(trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR block.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIPv4(std::string_view(entry).substr(0, slash));
      auto ip = parseIPv4(h);
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net && ip && bits >= 0 && bits <= 32) {
        uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        if ((*net & mask) == (*ip & mask)) return true;
      }
      continue;
    }
    // Optional port.
    std::string entryHost = entry, entryPort;
    if (entry.starts_with('[')) {
      size_t end = entry.find(']');
      if (end == std::string::npos) continue;
      entryHost = entry.substr(1, end - 1);
      if (end + 1 < entry.size() && entry[end + 1] == ':') entryPort = entry.substr(end + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t c = entry.find(':');
      entryHost = entry.substr(0, c);
      entryPort = entry.substr(c + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with('.')) {
      if (h.size() > entryHost.size() && h.ends_with(entryHost)) return true;
      continue;
    }
    if (h == entryHost) return true;
    if (h.size() > entryHost.size() && h.ends_with(entryHost) && h[h.size() - entryHost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string defaultPort(const URL& url) {
  std::string p = url.Port();
  if (!p.empty()) return p;
  return toLower(url.scheme) == "https" ? "443" : "80";
}

}  // namespace

std::optional<std::string> proxyForURL(const URL& url) {
  std::string scheme = toLower(url.scheme);
  std::string proxy;
  if (scheme == "https") {
    proxy = getenvAny({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    proxy = getenvAny({"HTTP_PROXY", "http_proxy"});
  }
  if (proxy.empty()) return std::nullopt;
  std::string noProxy = getenvAny({"NO_PROXY", "no_proxy"});
  if (!noProxy.empty() && noProxyMatches(noProxy, url.Hostname(), defaultPort(url))) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------------------
// The libcurl sender

void ensureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {

// Everything one transfer's callbacks share.
struct Transfer {
  CURL* handle = nullptr;
  Request* req = nullptr;
  Response resp;
  uint64_t bodyLimit = 0;
  // Set up with the transfer, read again for its result.
  std::string urlText;  // the request's URL
  std::string node;     // "scheme://host", as messages name the node
  bool https = false;
  bool deadlineLimited = false;  // the context's deadline set the time-out
  std::optional<std::string> proxy;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool expand = false;           // compression was asked for: expand the body
  std::optional<BodySink> body;  // made at the first body bytes of a reply
  BodySink::Status bodyStatus = BodySink::Status::ok;
  bool aborted = false;                 // stopped because the context ended
  TLSMaterial* tls = nullptr;           // what a TLS connection is given
  std::optional<std::string> tlsError;  // why it could not be given it
  // A paced body goes out through onRead, each piece when it is paid for.
  BodyPacer* pacer = nullptr;
  uint64_t bodySent = 0;
  bool paceStopped = false;              // a wait for the limiter was ended early
  std::chrono::nanoseconds paceWait{0};  // spent in those waits
  bool headersDone = false;              // the final reply's header block is complete
  // How long the handle's kept connection had been idle, when the handle came
  // from the pool.
  std::optional<std::chrono::steady_clock::duration> idleFor;
  // Trace state.
  bool gotFirstByte = false;
  bool dnsReported = false;
  bool hostIsName = false;
  std::string dialAddr;
  bool dialCompleted = false;
  size_t bodyOut = 0;
  bool requestWritten = false;
  int infoStatus = 0;  // status of a 1xx reply being read
  Header infoHeader;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(headers); }

  void trace(std::string_view line) {
    if (req->trace) req->trace(line);
  }
};

// Reply bytes go through a BodySink: expanded when compressed, kept within
// the limit. Returning less than was given aborts the transfer, so a body
// that passes the limit is never read further.
size_t onWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->body) {
    t->body.emplace(t->resp.body, t->bodyLimit);
    if (t->expand) {
      std::string codings;
      if (const auto* vs = t->resp.header.Values("Content-Encoding")) {
        for (const std::string& v : *vs) codings += (codings.empty() ? "" : ",") + v;
      }
      t->body->SetEncoding(codings);
    }
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
      t->body->Expect(static_cast<uint64_t>(announced));
    }
  }
  t->bodyStatus = t->body->Write(data, size * nmemb);
  return t->bodyStatus == BodySink::Status::ok ? size * nmemb : 0;
}

// A proxy as error messages show it: without the credentials it may carry.
std::string shownProxy(const std::string& proxy) {
  auto u = URL::Parse(proxy);
  if (!u) return "(unparsable proxy URL)";
  return fmt::format("{}://{}", u->scheme, u->host);
}

// A URL as error messages show it: a very long one is cut, so that a message
// about it stays readable.
std::string shownURL(const std::string& url) {
  constexpr size_t kShown = 200;
  if (url.size() <= kShown) return url;
  return fmt::format("{}...({} bytes)", url.substr(0, kShown), url.size());
}

size_t onHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nitems;
  std::string_view line(data, n);
  std::string_view trimmed = trimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new reply starts (1xx, redirect or the final one).
    t->body.reset();
    t->resp = Response{};
    t->headersDone = false;
    size_t sp = trimmed.find(' ');
    t->resp.proto = std::string(trimmed.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trimSpace(trimmed.substr(sp + 1));
    t->resp.status_text = std::string(rest);
    t->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    if (t->resp.status >= 100 && t->resp.status < 200) {
      t->infoStatus = t->resp.status;
      t->infoHeader = Header{};
    }
    return n;
  }
  if (trimmed.empty()) {
    if (t->infoStatus != 0) {
      if (t->infoStatus == 100) {
        t->trace("got 100 Continue");
      } else {
        t->trace(fmt::format("{} {}", t->infoStatus, formatHeaderMap(t->infoHeader)));
      }
      t->infoStatus = 0;
    } else {
      t->headersDone = true;
    }
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view key = trimmed.substr(0, colon);
  std::string_view value = trimSpace(trimmed.substr(colon + 1));
  if (t->infoStatus != 0) {
    t->infoHeader.Add(key, value);
  } else {
    t->resp.header.Add(key, value);
  }
  return n;
}

// The next piece of a paced body, once the limiter has earned it.
size_t onRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view body = t->req->body.view();
  if (t->bodySent >= body.size()) return 0;
  const size_t n = std::min<uint64_t>({size * nitems, body.size() - t->bodySent, t->pacer->Piece()});
  const auto waitStart = std::chrono::steady_clock::now();
  const bool paced = t->pacer->WaitFor(t->bodySent + n);
  t->paceWait += std::chrono::steady_clock::now() - waitStart;
  if (!paced) {
    t->paceStopped = true;
    return CURL_READFUNC_ABORT;
  }
  std::memcpy(buf, body.data() + t->bodySent, n);
  t->bodySent += n;
  return n;
}

// curl sends the body again (a redirect that keeps it): from the start, paced anew.
int onSeek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->req->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->bodySent = static_cast<uint64_t>(offset);
  t->pacer->Rewind(t->bodySent);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->req->ctx && t->req->ctx->Done()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

std::string sockaddrText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "?";
}

curl_socket_t onOpenSocket(void* userp, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->req->trace) {
    std::string a = sockaddrText(&addr->addr);
    if (t->hostIsName && !t->dnsReported) {
      std::string ip = a.substr(0, a.rfind(':'));
      if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
      t->trace(fmt::format("dns done {{Addrs:[{}] Err:<nil> Coalesced:false}}", ip));
      t->dnsReported = true;
    }
    t->dialAddr = a;
    t->dialCompleted = false;
    t->trace(fmt::format("dialing tcp/{}", a));
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

// A duration as the traces show it: "850µs", "1.25ms", "3.5s".
std::string idleText(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  auto trimmed = [](std::string s) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (us < 1000) return fmt::format("{}µs", us);
  if (us < 1'000'000) return trimmed(fmt::format("{:.3f}", static_cast<double>(us) / 1e3)) + "ms";
  return trimmed(fmt::format("{:.3f}", static_cast<double>(us) / 1e6)) + "s";
}

int onPrereq(void* userp, char* primaryIP, char* localIP, int primaryPort, int localPort) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->req->trace) {
    if (!t->dialAddr.empty() && !t->dialCompleted) {
      t->trace(fmt::format("dial complete tcp/{} err: <nil>", t->dialAddr));
      t->dialCompleted = true;
    }
    auto hostPort = [](const char* ip, int port) {
      std::string s(ip);
      return s.find(':') != std::string::npos ? fmt::format("[{}]:{}", s, port) : fmt::format("{}:{}", s, port);
    };
    // No socket opened for this transfer: it went on a kept connection.
    const bool reused = t->dialAddr.empty() && t->idleFor.has_value();
    t->trace(fmt::format("connected {{Conn:{}->{} Reused:{} WasIdle:{} IdleTime:{}}}", hostPort(localIP, localPort),
                         hostPort(primaryIP, primaryPort), reused, reused,
                         reused ? idleText(*t->idleFor) : std::string("0s")));
  }
  return CURL_PREREQFUNC_OK;
}

void traceWroteRequest(Transfer* t) {
  if (t->requestWritten) return;
  t->requestWritten = true;
  t->trace(fmt::format("wrote request {} {} - info: {{Err:<nil>}}", t->req->method, t->req->url.path));
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view d(data, size);
  switch (type) {
    case CURLINFO_HEADER_OUT: {
      // The whole header block of one request: request line, fields, blank.
      std::vector<std::pair<std::string, std::vector<std::string>>> fields;
      bool expect = false;
      size_t pos = d.find("\r\n");
      pos = pos == std::string_view::npos ? d.size() : pos + 2;
      while (pos < d.size()) {
        size_t end = d.find("\r\n", pos);
        if (end == std::string_view::npos) end = d.size();
        std::string_view line = d.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = CanonicalHeaderKey(line.substr(0, colon));
        std::string value(trimSpace(line.substr(colon + 1)));
        if (key == "Expect" && toLower(value) == "100-continue") expect = true;
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
        if (it == fields.end()) {
          fields.push_back({key, {value}});
        } else {
          it->second.push_back(value);
        }
      }
      for (const auto& [k, vs] : fields) t->trace(fmt::format("wrote header {}: {}", k, formatList(vs)));
      t->trace("wrote all headers");
      t->bodyOut = 0;
      t->requestWritten = false;
      if (expect) t->trace("waiting for '100 Continue' from server");
      if (t->req->body.empty()) traceWroteRequest(t);
      break;
    }
    case CURLINFO_DATA_OUT:
      t->bodyOut += size;
      if (t->bodyOut >= t->req->body.size()) traceWroteRequest(t);
      break;
    case CURLINFO_TEXT:
      if (d.starts_with("Connection died, retrying a fresh connect")) {
        t->trace("kept connection closed by the node; sending again on a new connection");
        t->dialAddr.clear();
        t->dialCompleted = false;
        t->gotFirstByte = false;
        t->idleFor.reset();
      }
      break;
    case CURLINFO_HEADER_IN:
      if (!t->gotFirstByte) {
        t->gotFirstByte = true;
        t->trace("got first byte");
      }
      break;
    default:
      break;
  }
  return 0;
}

// A new TLS connection's context gets the trust store and the client
// certificate its client's setting read once for the process.
CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto installed = t->tls->Install(static_cast<ssl_ctx_st*>(sslctx));
  if (installed) return CURLE_OK;
  t->tlsError = installed.error().message();
  return CURLE_SSL_CACERT_BADFILE;
}

// One handle per thread (the migration's tasks run on threads that are
// kept), reset after every request so that nothing it holds points at a
// finished request: what it builds once, its event loop and wake-up sockets,
// is kept, while every request still gets a connection of its own.
CURL* threadHandle() {
  struct Handle {
    CURL* h = curl_easy_init();
    ~Handle() {
      if (h != nullptr) curl_easy_cleanup(h);
    }
  };
  thread_local Handle handle;
  return handle.h;
}

// How long a kept connection may stay idle and still be used: nodes commonly
// close theirs after 5 s.
constexpr std::chrono::seconds kKeptIdle{4};

// With connection reuse: handles that each keep one connection, idle between
// requests, by node. Any thread takes one for its request and gives it back
// afterwards, so a connection serves every task of the process, and only one
// request at a time. Beyond `maxIdle` per node a returned handle is closed
// with its connection.
class KeptHandles {
 public:
  using Clock = std::chrono::steady_clock;
  struct Lease {
    CURL* h = nullptr;
    std::optional<Clock::duration> idleFor;  // none: a new handle
  };

  explicit KeptHandles(size_t maxIdle) : maxIdle_(std::max<size_t>(maxIdle, 1)) {}
  ~KeptHandles() {
    for (auto& [node, handles] : idle_) {
      for (const Idle& i : handles) curl_easy_cleanup(i.h);
    }
  }
  KeptHandles(const KeptHandles&) = delete;
  KeptHandles& operator=(const KeptHandles&) = delete;

  // The most recently used idle handle of `node` (its connection the least
  // likely to have been closed by the node), or a new one. Handles of any
  // node idle for longer than a connection is kept are closed on the way: a
  // node that serves each connection on a thread of its own gets the thread
  // back.
  Lease take(const std::string& node) {
    const Clock::time_point now = Clock::now();
    std::vector<CURL*> stale;
    Lease lease;
    {
      std::lock_guard l(mu_);
      for (auto& [other, idle] : idle_) {
        // Oldest first.
        auto fresh = std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return now - i.since < kKeptIdle; });
        for (auto it = idle.begin(); it != fresh; ++it) stale.push_back(it->h);
        idle.erase(idle.begin(), fresh);
      }
      auto& handles = idle_[node];
      if (!handles.empty()) {
        lease = {handles.back().h, now - handles.back().since};
        handles.pop_back();
      }
    }
    for (CURL* h : stale) curl_easy_cleanup(h);
    if (lease.h == nullptr) lease.h = curl_easy_init();
    return lease;
  }

  void give(const std::string& node, CURL* h) {
    curl_easy_reset(h);  // options only: the connection stays
    {
      std::lock_guard l(mu_);
      auto& handles = idle_[node];
      if (handles.size() < maxIdle_) {
        handles.push_back({h, Clock::now()});
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  struct Idle {
    CURL* h;
    Clock::time_point since;
  };
  const size_t maxIdle_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
};

// The handle one request runs on: the thread's own, reset afterwards, or with
// reuse one of the kept handles of the request's node, given back afterwards.
class HandleUse {
 public:
  HandleUse(KeptHandles* kept, std::string node) : kept_(kept), node_(std::move(node)) {
    if (kept_ == nullptr) {
      h_ = threadHandle();
      return;
    }
    KeptHandles::Lease lease = kept_->take(node_);
    h_ = lease.h;
    idleFor_ = lease.idleFor;
  }
  ~HandleUse() {
    if (h_ == nullptr) return;
    if (kept_ != nullptr) {
      kept_->give(node_, h_);
    } else {
      curl_easy_reset(h_);
    }
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;

  CURL* get() const { return h_; }
  const std::optional<KeptHandles::Clock::duration>& idleFor() const { return idleFor_; }

 private:
  KeptHandles* kept_;
  std::string node_;
  CURL* h_ = nullptr;
  std::optional<KeptHandles::Clock::duration> idleFor_;
};

// With connection reuse, a node that answered over HTTP/2 gets its requests
// sent as streams of shared connections. curl multiplexes only the transfers
// of one multi handle, so every request to such a node joins the node's
// multi handle, which one of the waiting callers at a time drives: a caller
// whose transfer has been added drives the handle when nobody does, until
// its own transfer ends, then hands it on to a caller still waiting. A lone
// request is thus driven by its own thread, as curl_easy_perform would; the
// callbacks of the others' transfers run on the driving thread while their
// owners wait, so everything they touch stays their owners'. A stream waits
// for a connection that may still turn out to multiplex rather than opening
// one of its own (PIPEWAIT); at most `maxIdle` connections stay open once
// their streams are done.
class StreamHub {
 public:
  explicit StreamHub(size_t maxIdle) : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(maxIdle, 1)));
  }
  ~StreamHub() { curl_multi_cleanup(multi_); }
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Runs the transfer set up on `h` among the node's others and returns its
  // outcome once it has ended and `h` is the caller's again.
  CURLcode perform(CURL* h) {
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    Job job{h};
    std::unique_lock l(mu_);
    incoming_.push_back(&job);
    if (driving_) curl_multi_wakeup(multi_);
    while (!job.done) {
      if (driving_) {
        handedOn_.wait(l);
        continue;
      }
      driving_ = true;
      l.unlock();
      drive(job);
      l.lock();
      driving_ = false;
      // Whoever still waits for a transfer takes the handle on.
      handedOn_.notify_all();
    }
    return job.rc;
  }

 private:
  struct Job {
    CURL* h;
    CURLcode rc = CURLE_OK;
    bool done = false;
  };

  // Drives every transfer of the handle until `mine` has ended.
  void drive(const Job& mine) {
    for (;;) {
      {
        std::lock_guard l(mu_);
        for (Job* job : incoming_) {
          if (curl_multi_add_handle(multi_, job->h) != CURLM_OK) {
            job->rc = CURLE_FAILED_INIT;
            job->done = true;
            continue;
          }
          active_[job->h] = job;
        }
        incoming_.clear();
        if (mine.done) break;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      std::vector<Job*> ended;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        it->second->rc = msg->data.result;
        ended.push_back(it->second);
        active_.erase(it);
      }
      for (Job* job : ended) curl_multi_remove_handle(multi_, job->h);
      if (!ended.empty()) {
        std::lock_guard l(mu_);
        for (Job* job : ended) job->done = true;
        handedOn_.notify_all();
        if (mine.done) break;
      }
      // A context that ends is seen by the progress callback, which curl
      // calls as it drives the transfer: the wait is short enough for it.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mu_;
  std::condition_variable handedOn_;  // a transfer ended, or nobody drives
  std::vector<Job*> incoming_;        // added by the next turn of the driver
  bool driving_ = false;
  // Transfers in the handle; only the driving caller touches it.
  std::unordered_map<CURL*, Job*> active_;
};

// The nodes known to answer over HTTP/2, each with its hub.
class StreamHubs {
 public:
  explicit StreamHubs(size_t maxIdle) : maxIdle_(maxIdle) {}
  StreamHub* find(const std::string& node) {
    std::lock_guard l(mu_);
    auto it = hubs_.find(node);
    return it == hubs_.end() ? nullptr : it->second.get();
  }
  void add(const std::string& node) {
    std::lock_guard l(mu_);
    if (!hubs_.contains(node)) hubs_.emplace(node, std::make_unique<StreamHub>(maxIdle_));
  }

 private:
  const size_t maxIdle_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<StreamHub>> hubs_;
};

// curl's words for a failed TLS connection, with what they mean for the
// person running the tool.
std::string explainTLSFailure(CURLcode rc, const std::string& reason, const TLSFiles& tls) {
  auto has = [&](std::string_view what) { return reason.find(what) != std::string::npos; };
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    return fmt::format("{} (the node's certificate was refused; trusted authorities: {})", reason,
                       tls.caFile.empty() ? std::string("the system's") : "CA file " + tls.caFile);
  }
  if (has("wrong version number") || has("packet length too long")) {
    return fmt::format("the node did not answer TLS; is it serving plain HTTP on this port? ({})", reason);
  }
  const std::string clientCert =
      tls.certFile.empty() ? std::string("none is set") : "it does not accept " + tls.certFile;
  // The node's alerts about the client's certificate: none shown, or one it
  // does not trust.
  if (has("alert certificate required") || has("alert unknown ca") || has("alert bad certificate")) {
    return fmt::format("{} (the node asks for a client certificate and {})", reason, clientCert);
  }
  // With TLS 1.3 the node judges the client's certificate after the client
  // has finished its hand-shake, and may just close the connection.
  if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING) {
    return fmt::format(
        "{} (the node closed the TLS connection, as it does when it asks for a client certificate and {})", reason,
        clientCert);
  }
  return reason;
}

// One request is set up on the thread's handle (setUp), transferred by
// curl_easy_perform, and its outcome read (result).
class CurlClient final : public httpClient {
 public:
  explicit CurlClient(const HTTPSettings& s)
      : s_(s),
        tls_(TLSMaterial::For(s.tls)),
        kept_(s.reuse_connections ? std::make_unique<KeptHandles>(s.max_idle_per_node) : nullptr),
        streams_(s.reuse_connections && s.http2_streams ? std::make_unique<StreamHubs>(s.max_idle_per_node) : nullptr) {
    ensureCurlGlobalInit();
  }

  base::Result<Response> Do(Request& req) override {
    std::optional<BodyPacer> pacer;
    if (s_.body_limit && !req.body.empty()) {
      pacer.emplace(*s_.body_limit, req.body.size(), [&] { return req.ctx && req.ctx->Done(); });
      // The first piece is waited for before connecting, so that a wait
      // behind other bodies takes nothing from the request's time-outs.
      const auto waitStart = std::chrono::steady_clock::now();
      const bool paced = pacer->WaitFor(pacer->Piece());
      req.rateLimitWait = std::chrono::steady_clock::now() - waitStart;
      if (!paced) return base::Fail(paceStopped(req));
    }
    const std::string node = keptKey(req);
    // A paced body waits inside its transfer, which would hold up every
    // stream of a shared connection: it goes on a kept connection instead.
    StreamHub* hub = streams_ && !pacer ? streams_->find(node) : nullptr;
    HandleUse use(hub != nullptr ? nullptr : kept_.get(), node);
    CURL* h = use.get();
    if (h == nullptr) return base::Failf("{} \"{}\": unable to start a transfer", req.method, req.url.String());
    Transfer t;
    t.handle = h;
    t.req = &req;
    t.tls = &tls_;
    // A stream that opens no connection goes on one the hub keeps.
    t.idleFor = hub != nullptr ? std::optional(std::chrono::steady_clock::duration::zero()) : use.idleFor();
    t.pacer = pacer ? &*pacer : nullptr;
    if (auto ok = setUp(t); !ok) return base::Fail(std::move(ok.error()));
    // A request sent on a kept connection that the node had closed meanwhile
    // (idle too long, or its limit of requests per connection reached) and
    // that got nothing back is sent once more on a new connection by curl
    // itself, inside this transfer: it is not an attempt that failed.
    const CURLcode rc = hub != nullptr ? hub->perform(h) : curl_easy_perform(h);
    // The pieces a paced body waited for count as held back too.
    req.rateLimitWait += t.paceWait;
    if (req.trace && kept_ && rc == CURLE_OK) {
      curl_socket_t s = CURL_SOCKET_BAD;
      if (hub != nullptr || (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD)) {
        t.trace("put conn back in idle pool, err: <nil>");
      }
    }
    // A TLS node that answered over HTTP/2 takes its later requests as
    // streams of shared connections.
    if (streams_ && hub == nullptr && t.https && rc == CURLE_OK) {
      long version = 0;
      if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version == CURL_HTTP_VERSION_2_0) {
        streams_->add(node);
      }
    }
    return result(t, rc);
  }

 private:
  // A wait for the limiter ended early: by the request's context, or by the
  // limiter's interrupt (the run is stopping).
  static base::Error paceStopped(const Request& req) {
    const std::string prefix = fmt::format("{} \"{}\": ", req.method, shownURL(req.url.String()));
    if (req.ctx && req.ctx->Done()) return base::Error::Wrap(prefix, *req.ctx->Err());
    base::Error err(prefix + "stopped while the body waited for the write rate limit");
    err.set_kind(std::string(kStopped));
    return err;
  }

  // Which kept handles may serve `req`: the same node, reached the same way.
  std::string keptKey(const Request& req) const {
    if (!kept_) return {};
    auto proxy = proxyForURL(req.url);
    return fmt::format("{}://{} {}", toLower(req.url.scheme), toLower(req.url.host), proxy.value_or(""));
  }

  // Every option of the transfer; fails only for a request no node could take.
  base::Result<void> setUp(Transfer& t) const {
    const Request& req = *t.req;
    t.bodyLimit = static_cast<uint64_t>(std::max<int64_t>(s_.max_reply_size, 0));
    t.urlText = req.url.String();
    t.node = fmt::format("{}://{}", req.url.scheme, req.url.host);
    if (const size_t target = req.url.RequestURI().size(); target > kMaxRequestTarget) {
      base::Error err(fmt::format("{} \"{}\": cannot send a request URL of {} bytes (at most {} bytes)", req.method,
                                  shownURL(t.urlText), target, kMaxRequestTarget));
      err.set_kind(std::string(kUnsendable));
      return base::Fail(std::move(err));
    }
    t.https = toLower(req.url.scheme) == "https";
    {
      std::string hn = req.url.Hostname();
      t.hostIsName = !parseIPv4(hn) && hn.find(':') == std::string::npos;
    }
    t.proxy = proxyForURL(req.url);
    setTarget(t);
    setTimeouts(t);
    setConnection(t);
    setMethod(t);
    setHeaders(t);
    setCallbacks(t);
    return {};
  }

  // Where the request goes, which schemes it may take, and TLS trust.
  void setTarget(Transfer& t) const {
    CURL* h = t.handle;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_URL, t.urlText.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, t.tls->Share());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never takes an https:// request (its body, its client
    // certificate) to plain HTTP.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, t.https ? "https" : "http,https");
    // Trust and the client certificate come from the material read once,
    // given to each new connection's context: curl reads no file itself
    // (it would for every connection when the system's authorities are
    // used). Verification of the peer and its name stays curl's own. Through
    // an https:// proxy curl reads the files: the context it makes for the
    // proxy must keep the proxy's own trust.
    const bool tlsProxy = t.proxy && toLower(*t.proxy).starts_with("https://");
    if (!tlsProxy && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext) == CURLE_OK) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      return;
    }
    // Otherwise (or with a TLS library curl cannot hand over) curl reads
    // the files.
    if (!s_.tls.caFile.empty()) {
      // The given authorities replace the system's, directory included.
      curl_easy_setopt(h, CURLOPT_CAINFO, s_.tls.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!s_.tls.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, s_.tls.certFile.c_str());
    if (!s_.tls.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, s_.tls.keyFile.c_str());
  }

  // Time-outs. A context deadline shortens the request's own limit.
  void setTimeouts(Transfer& t) const {
    CURL* h = t.handle;
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s_.timeout);
    if (t.req->ctx) {
      if (auto dl = t.req->ctx->Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
        if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
        if (timeout.count() <= 0 || left < timeout) {
          timeout = left;
          t.deadlineLimited = true;
        }
      }
    }
    // A paced body takes as long as its bytes take to be paid for, on top.
    if (timeout.count() > 0 && t.pacer != nullptr && !t.deadlineLimited) {
      timeout += std::chrono::ceil<std::chrono::milliseconds>(t.pacer->Left());
    }
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // The connect limit covers the TCP dial, and on TLS also the hand-shake
    // (10 s), which curl counts as part of connecting.
    auto dial = std::chrono::duration_cast<std::chrono::milliseconds>(s_.dial_timeout);
    if (dial.count() > 0) {
      if (t.https) dial += std::chrono::seconds(10);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dial.count()));
    }
  }

  // The connection: its own for every request, never kept, unless
  // connections are reused; redirects and the proxy the environment names.
  void setConnection(Transfer& t) const {
    CURL* h = t.handle;
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
    if (kept_) {
      // One connection per kept handle.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kKeptIdle.count()));
    } else {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 10L);
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 5L);
    }
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L);
    curl_easy_setopt(h, CURLOPT_PROXY, t.proxy ? t.proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }

  static void setMethod(Transfer& t) {
    CURL* h = t.handle;
    const Request& req = *t.req;
    if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody(req)) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (t.pacer != nullptr) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Headers: the caller's, then the ones we own; an empty "Key:" stops curl
  // from adding its own default.
  static void setHeaders(Transfer& t) {
    const Request& req = *t.req;
    curl_slist*& hdrs = t.headers;
    for (const auto& [k, vs] : req.header) {
      for (const std::string& v : vs) {
        hdrs = curl_slist_append(hdrs, v.empty() ? (k + ";").c_str() : (k + ": " + v).c_str());
      }
    }
    if (req.close && !req.header.Has("Connection")) hdrs = curl_slist_append(hdrs, "Connection: close");
    for (const char* k : {"Accept", "Content-Type", "Expect"}) {
      if (!req.header.Has(k)) hdrs = curl_slist_append(hdrs, (std::string(k) + ":").c_str());
    }
    // Compression is asked for here and expanded by BodySink, which bounds
    // the expanded size; curl passes the bytes on as they come.
    const bool compressed = asksCompression(req);
    if (compressed) hdrs = curl_slist_append(hdrs, "Accept-Encoding: gzip");
    curl_easy_setopt(t.handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    t.expand = compressed;
    curl_easy_setopt(t.handle, CURLOPT_HTTPHEADER, hdrs);
  }

  // The reply's way in, the context's check, and the trace hooks.
  static void setCallbacks(Transfer& t) {
    CURL* h = t.handle;
    const Request& req = *t.req;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (!req.trace) return;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    t.trace(fmt::format(
        "connecting {}:{}",
        req.url.Hostname().find(':') != std::string::npos ? "[" + req.url.Hostname() + "]" : req.url.Hostname(),
        defaultPort(req.url)));
    if (t.hostIsName) t.trace(fmt::format("dns start {{Host:{}}}", req.url.Hostname()));
  }

  // The reply, or why there is none.
  base::Result<Response> result(Transfer& t, CURLcode rc) const {
    if (rc != CURLE_OK) return failure(t, rc);
    if (t.body) {
      if (t.body->Finish() != BodySink::Status::ok) {
        return base::Failf("{} \"{}\": reply from {} cannot be decompressed: {}", t.req->method, shownURL(t.urlText),
                           t.node, t.body->reason());
      }
    }
    if (t.body && t.body->expanded()) {
      // The body was expanded: its encoding and length no longer apply.
      t.resp.header.Del("Content-Encoding");
      t.resp.header.Del("Content-Length");
    }
    return std::move(t.resp);
  }

  // A transfer curl ended with `rc`, in words for the person running the
  // tool; a reply cut short by the context's end is what came of it.
  base::Result<Response> failure(Transfer& t, CURLcode rc) const {
    const Request& req = *t.req;
    const std::string shown = shownURL(t.urlText);
    std::string reason = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    base::Error err;
    std::optional<base::Error> ctxErr = req.ctx ? req.ctx->Err() : std::nullopt;
    if (!ctxErr && t.deadlineLimited && rc == CURLE_OPERATION_TIMEDOUT) {
      // curl's clock ran out a hair before ours: it was the deadline.
      ctxErr = base::Error(kContextDeadlineExceeded).set_kind("deadline");
    }
    if (t.paceStopped) {
      err = paceStopped(req);
    } else if (ctxErr && (t.aborted || rc == CURLE_OPERATION_TIMEDOUT)) {
      if (t.headersDone) {
        // The reply had arrived and its body was being read: report what
        // came so far; the caller sees the context's end.
        Response partial = std::move(t.resp);
        return partial;
      }
      err = base::Error::Wrap(fmt::format("{} \"{}\": ", req.method, shown), *ctxErr);
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      err = base::Error(fmt::format("{} \"{}\": stopped after 10 redirects", req.method, shown));
    } else if (rc == CURLE_WRITE_ERROR && t.bodyStatus == BodySink::Status::tooLarge) {
      err = base::Error(fmt::format("{} \"{}\": reply from {} exceeds {} after decompression", req.method, shown,
                                    t.node, base::FormatByteSize(s_.max_reply_size)));
      err.set_kind("too large");
    } else if (rc == CURLE_WRITE_ERROR && t.bodyStatus == BodySink::Status::corrupt) {
      err = base::Error(fmt::format("{} \"{}\": reply from {} cannot be decompressed: {}", req.method, shown, t.node,
                                    t.body->reason()));
    } else if (rc == CURLE_OUT_OF_MEMORY && !t.headersDone && t.errbuf[0] == '\0') {
      // curl gives up on a header line above its limit without saying so.
      err = base::Error(fmt::format("{} \"{}\": reply from {} has a header too large to read (over 100 kB)", req.method,
                                    shown, t.node));
    } else if (t.proxy && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY)) {
      // Through a proxy the only connection made is the one to the proxy.
      err = base::Error(fmt::format("{} \"{}\": cannot reach the proxy {} that the environment names for {}: {}",
                                    req.method, shown, shownProxy(*t.proxy), t.node, reason));
      err.set_kind("connect");
    } else if (t.tlsError) {
      // The trust store or the client certificate could not be read.
      err = base::Error(fmt::format("{} \"{}\": {}", req.method, shown, *t.tlsError));
    } else {
      if (t.https) {
        reason = explainTLSFailure(rc, reason, s_.tls);
      } else if (rc == CURLE_GOT_NOTHING) {
        // A TLS node closes a plain HTTP connection without a word.
        reason += " (the node may serve TLS on this port: is an https:// URL meant?)";
      }
      err = base::Error(fmt::format("{} \"{}\": {}", req.method, shown, reason));
      if (rc == CURLE_OPERATION_TIMEDOUT) err.set_kind("timeout");
      if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
        err.set_kind("connect");
      }
    }
    if (req.trace && !t.dialAddr.empty() && !t.dialCompleted) {
      t.trace(fmt::format("dial complete tcp/{} err: {}", t.dialAddr, reason));
    }
    return base::Fail(std::move(err));
  }

  HTTPSettings s_;
  TLSMaterial& tls_;
  std::unique_ptr<KeptHandles> kept_;    // with connection reuse only
  std::unique_ptr<StreamHubs> streams_;  // with connection reuse only
};

}  // namespace

HTTPSettings HTTPSettingsFromConfig(const Config& cfg) {
  HTTPSettings hs;
  hs.timeout = cfg.Timeout();
  hs.dial_timeout = cfg.DialTimeout();
  hs.max_reply_size = cfg.MaxReplySize();
  hs.tls = cfg.TLS();
  hs.body_limit = cfg.BodyRateLimiter();
  hs.reuse_connections = cfg.ReuseConnections();
  // DROVELKIT_HTTP2_STREAMS=off (or 0, false): one request per connection to
  // HTTP/2 nodes as well, for a front that handles streams badly. A value
  // that is neither is said once, not taken for either.
  if (const char* v = std::getenv("DROVELKIT_HTTP2_STREAMS")) {
    const std::string value = toLower(v);
    if (value == "off" || value == "0" || value == "false") {
      hs.http2_streams = false;
    } else if (!value.empty() && value != "on" && value != "1" && value != "true") {
      static std::once_flag said;
      std::call_once(said, [&] {
        base::WriteStderr(fmt::format(
            "WARNING: DROVELKIT_HTTP2_STREAMS=\"{}\" is neither on nor off (on, 1, true; off, 0, false): streams "
            "stay on\n",
            v));
      });
    }
  }
  return hs;
}

std::shared_ptr<httpClient> newHTTPClient(const HTTPSettings& settings) {
  return std::make_shared<CurlClient>(settings);
}

}  // namespace drovelkit
