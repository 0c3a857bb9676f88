// Test support: a keep-alive HTTP/1.1 server on 127.0.0.1 with an ephemeral
// port, written on bare sockets to control when connections close. Included
// only by test programs.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drovelkit/url.h"
#include "tests/loopback_port.h"

namespace drovelkit::testing {

// An HTTP/1.1 server on 127.0.0.1 that keeps connections open unless asked
// to close them, answering each request with "c<connection>r<request>". With
// `dropSecond`, a connection's second request is read and the connection
// closed without a reply, as a node does that times out an idle connection
// just as the request arrives. Each reply waits `delay` first, or what
// `delayFor` gives for the request's head.
class KeepAliveServer {
 public:
  using DelayFor = std::function<std::chrono::milliseconds(std::string_view head)>;
  explicit KeepAliveServer(bool dropSecond = false, std::chrono::milliseconds delay = {})
      : KeepAliveServer(dropSecond, [delay](std::string_view) { return delay; }) {}
  KeepAliveServer(bool dropSecond, DelayFor delayFor) : dropSecond_(dropSecond), delayFor_(std::move(delayFor)) {
    fd_ = testing_ports::ListenOnLoopback(64, &port_);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    accepter_.join();
    std::lock_guard l(mu_);
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  URL url() const { return URL::Parse("http://127.0.0.1:" + std::to_string(port_) + "/x").value(); }
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  int port() const { return port_; }
  std::vector<std::string> connectionHeaders() const {
    std::lock_guard l(mu_);
    return connectionHeaders_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const int id = accepted_++;
      ++open_;
      std::lock_guard l(mu_);
      connections_.emplace_back([this, c, id] { Serve(c, id); });
    }
  }

  void Serve(int c, int id) {
    std::string got;
    char buf[4096];
    for (int n = 0; !stop_;) {
      const size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) == 0) continue;
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      const std::string request = got.substr(0, head);
      got.erase(0, head + 4);
      const bool close = request.find("\r\nConnection: close") != std::string::npos;
      {
        std::lock_guard l(mu_);
        connectionHeaders_.push_back(close ? "close" : "keep");
      }
      if (dropSecond_ && n == 1) break;
      std::this_thread::sleep_for(delayFor_(request));
      const std::string body = "c" + std::to_string(id) + "r" + std::to_string(n++);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                (close ? "Connection: close\r\n" : "") + "\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (close) break;
    }
    ::close(c);
    --open_;
  }

  const bool dropSecond_;
  const DelayFor delayFor_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> connectionHeaders_;
};

}  // namespace drovelkit::testing
