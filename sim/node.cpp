#include "sim/node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <httplib.h>

#include "sim/codec.h"

namespace sim {

namespace {

// What a declared body length may set aside before any of it has arrived.
constexpr size_t kMaxBodyReserve = size_t{256} << 20;

// How often a queued request looks again for a place: capacity windows open
// and close without a request leaving.
constexpr auto kAdmitRecheck = std::chrono::milliseconds(20);

// The server's worker threads, each job one accepted connection served for as
// long as it is kept, with a wait put in front of every job: a new connection
// costs its round trips, a kept one nothing more. (The library's TLS server
// keeps its per-connection handler to itself, so the wait cannot go there.)
class DelayedConnections : public httplib::ThreadPool {
 public:
  DelayedConnections(size_t threads, Node* node, std::chrono::milliseconds wait)
      : httplib::ThreadPool(threads), node_(node), wait_(wait) {}

  void enqueue(std::function<void()> fn) override {
    httplib::ThreadPool::enqueue([node = node_, wait = wait_, fn = std::move(fn)] {
      node->Pause(wait);
      fn();
    });
  }

 private:
  Node* node_;
  std::chrono::milliseconds wait_;
};

}  // namespace

Node::Node(Cluster* cluster, const ClusterSettings& settings, const FaultSet& faults, int index, std::string id,
           RequestHandler handler)
    : cluster_(cluster), settings_(settings), faults_(faults), handler_(handler), index_(index), id_(std::move(id)) {}

Node::~Node() {
  Down();
  CloseReservation();
}

std::string Node::url() const {
  return fmt::format("{}://127.0.0.1:{}", settings_.tls_cert.empty() ? "http" : "https", port_);
}

base::Result<> Node::ReservePlaceholder() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("cannot bind 127.0.0.1:{}: {}", port_, std::strerror(err));
  }
  if (port_ == 0) {
    // Learnt once; afterwards the node always takes the same port again.
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Address reuse lets the bind pass connections of an earlier server still
  // closing on the port; kept on, it would let another process bind and
  // listen on the port of a node that is down.
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof(zero));
  // Bound but not listening: connections to the port are refused.
  placeholder_fd_ = fd;
  return {};
}

void Node::CloseReservation() {
  if (placeholder_fd_ >= 0) {
    ::close(placeholder_fd_);
    placeholder_fd_ = -1;
  }
}

base::Result<> Node::Reserve(uint16_t port) {
  std::lock_guard lock(life_mu_);
  port_ = port;
  return ReservePlaceholder();
}

base::Result<> Node::Up() {
  std::lock_guard lock(life_mu_);
  if (up_) return {};
  const ClusterSettings& settings = settings_;
  std::unique_ptr<httplib::Server> server;
  if (settings.tls_cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    auto tls =
        std::make_unique<httplib::SSLServer>(settings.tls_cert.c_str(), settings.tls_key.c_str(),
                                             settings.tls_client_ca.empty() ? nullptr : settings.tls_client_ca.c_str());
    if (!tls->is_valid()) {
      return base::Failf("node {}: cannot serve TLS with certificate {}, key {}{}", id_, settings.tls_cert,
                         settings.tls_key,
                         settings.tls_client_ca.empty() ? "" : " and client CA " + settings.tls_client_ca);
    }
    // Clients resume earlier sessions (every request has a connection of its
    // own); with client certificates asked for, OpenSSL refuses a resumption
    // ("internal error") unless the sessions carry a context of ours.
    static constexpr unsigned char kSessionContext[] = "quarnelsim";
    SSL_CTX_set_session_id_context(tls->ssl_context(), kSessionContext, sizeof kSessionContext - 1);
    server = std::move(tls);
  }
  // Requests in service and queued each hold a thread; `threads` more refuse
  // the rest at once.
  const size_t threads =
      static_cast<size_t>(settings.threads) +
      (settings.capacity > 0 ? static_cast<size_t>(settings.capacity) + static_cast<size_t>(settings.queue) : 0);
  const std::chrono::milliseconds connect_wait = settings.connect_latency;
  server->new_task_queue = [this, threads, connect_wait]() -> httplib::TaskQueue* {
    if (connect_wait.count() > 0) return new DelayedConnections(threads, this, connect_wait);
    return new httplib::ThreadPool(threads);
  };
  // Replies go out at once: without this, a kept-alive connection waits for
  // the peer's delayed acknowledgement between a reply's header and body.
  server->set_tcp_nodelay(true);
  // A client that keeps its connections sends request after request on
  // one, as to a real node; the library's default closes it after five.
  server->set_keep_alive_max_count(100000);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handler_(*this, req, res); };
  server->Get(".*", handler);
  // Bodies are read into one buffer of their declared length: grown piece by
  // piece, a write of a few hundred kilobytes is copied and faulted in again
  // at every doubling.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string& body = const_cast<httplib::Request&>(req).body;  // the request object itself is not const
    const std::string declared = req.get_header_value("Content-Length");
    size_t length = 0;
    std::from_chars(declared.data(), declared.data() + declared.size(), length);
    body.reserve(std::min(length, kMaxBodyReserve));
    if (!read([&body](const char* data, size_t n) {
          body.append(data, n);
          return true;
        })) {
      res.status = 400;
      return;
    }
    handler_(*this, req, res);
  };
  server->Post(".*", with_body);
  server->Put(".*", with_body);
  server->Delete(".*", handler);
  // The server library listens with a backlog of 5. A client with dozens of
  // requests side by side overflows that queue; the kernel then answers with
  // SYN cookies, and a connection whose cookie no longer checks out is reset
  // in the middle of its request. Listen again with the system's maximum.
  auto listening = std::make_shared<int>(-1);
  // Address reuse, so that a node started again at once on its port is not
  // refused for the connections of the last one still closing there. Not
  // the library's default, port reuse, which lets a second live server
  // listen on the same port and share its connections.
  server->set_socket_options([listening](socket_t fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (*listening < 0) *listening = fd;
  });
  CloseReservation();
  if (!server->bind_to_port("127.0.0.1", port_)) {
    auto again = ReservePlaceholder();
    return base::Failf("node {}: cannot listen on 127.0.0.1:{}{}", id_, port_,
                       again ? "" : "; the port is lost: " + again.error().message());
  }
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  {
    std::lock_guard hold(hold_mu_);
    stopping_ = false;
  }
  httplib::Server* s = server.get();
  thread_ = std::thread([s] { s->listen_after_bind(); });
  // The server's stop() does nothing until its accept loop has begun, so a
  // node taken down straight after coming up would otherwise never stop.
  while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_ = std::move(server);
  {
    std::lock_guard hold(hold_mu_);
    up_ = true;
  }
  return {};
}

void Node::Down() {
  std::lock_guard lock(life_mu_);
  if (!up_) return;
  {
    std::lock_guard hold(hold_mu_);
    up_ = false;
    stopping_ = true;
    ++hold_gen_;
  }
  hold_cv_.notify_all();
  {
    std::lock_guard admit(admitMu_);  // no queued request misses the news
  }
  admitCv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  (void)ReservePlaceholder();
}

void Node::ReleaseHeld() {
  {
    std::lock_guard hold(hold_mu_);
    ++hold_gen_;
  }
  hold_cv_.notify_all();
}

bool Node::Hold(std::chrono::milliseconds d) {
  std::unique_lock lock(hold_mu_);
  const uint64_t gen = hold_gen_;
  auto released = [&] { return hold_gen_ != gen || !up_; };
  if (d.count() < 0) {
    hold_cv_.wait(lock, released);
    return true;
  }
  return hold_cv_.wait_for(lock, d, released);
}

void Node::Pause(std::chrono::microseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(hold_mu_);
  hold_cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool Node::Stopping() {
  std::lock_guard lock(hold_mu_);
  return stopping_;
}

int Node::Capacity() const { return faults_.Capacity(index_, id_, settings_.capacity, FaultSet::Clock::now()); }

Node::Admission Node::Admit() {
  std::unique_lock lock(admitMu_);
  int capacity = Capacity();
  auto enter = [&] {
    ++inService_;
    peakInService_ = std::max(peakInService_, inService_);
    return Admission{true, capacity, inService_};
  };
  if (capacity == 0 || (inService_ < capacity && waiting_.empty())) return enter();
  if (waiting_.size() >= static_cast<size_t>(settings_.queue)) {
    ++refused_;
    return Admission{false, capacity, inService_};
  }
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  ++queued_;
  while (true) {
    admitCv_.wait_for(lock, kAdmitRecheck);
    if (Stopping()) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      ++refused_;
      admitCv_.notify_all();
      return Admission{false, capacity, inService_};
    }
    capacity = Capacity();
    if (waiting_.front() == ticket && (capacity == 0 || inService_ < capacity)) {
      waiting_.pop_front();
      admitCv_.notify_all();  // the next one may fit as well
      return enter();
    }
  }
}

void Node::Leave() {
  std::lock_guard lock(admitMu_);
  --inService_;
  if (!waiting_.empty()) admitCv_.notify_all();
}

std::chrono::microseconds ServiceTime(const ClusterSettings& settings, int capacity, int inService) {
  const int knee = settings.knee > 0 ? settings.knee : capacity > 0 ? std::max(1, capacity / 2) : 0;
  const double factor = knee > 0 ? std::max(1.0, static_cast<double>(inService) / knee) : 1.0;
  return std::chrono::microseconds(
      std::llround(std::chrono::duration<double, std::micro>(settings.serviceTime).count() * factor));
}

NodeCounters Node::Counters() const {
  NodeCounters c;
  {
    std::lock_guard lock(counters_mu_);
    c = counters_;
  }
  c.capacity = Capacity();
  std::lock_guard lock(admitMu_);
  c.queued = queued_;
  c.refused = refused_;
  c.inService = inService_;
  c.waiting = static_cast<int>(waiting_.size());
  c.peakInService = peakInService_;
  return c;
}

void Node::CountPut(const Reply& r) {
  std::lock_guard lock(counters_mu_);
  counters_.records += r.records;
  counters_.updated += r.updated;
  counters_.misdirected += r.misdirected;
  counters_.errors += r.errors;
  counters_.forwarded += r.forwarded;
}

void Node::CountRequest(const std::string& endpoint, const std::vector<std::string_view>& faults) {
  std::lock_guard lock(counters_mu_);
  ++counters_.requests[endpoint];
  for (auto kind : faults) ++counters_.faults[std::string(kind)];
}

void Node::CountRejected() {
  std::lock_guard lock(counters_mu_);
  ++counters_.rejected;
}

}  // namespace sim
