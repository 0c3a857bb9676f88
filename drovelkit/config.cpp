#include "drovelkit/config.h"

#include <mutex>

#include "drovelkit/common.h"

namespace drovelkit {

Duration Config::DialTimeout() const {
  std::shared_lock l(mu_);
  return dialTimeout_;
}
bool Config::Discover() const {
  std::shared_lock l(mu_);
  return discover_;
}
Duration Config::Timeout() const {
  std::shared_lock l(mu_);
  return timeout_;
}
int64_t Config::Retries() const {
  std::shared_lock l(mu_);
  return retries_;
}
int64_t Config::ConnectRetries() const {
  std::shared_lock l(mu_);
  return connectRetries_;
}
Duration Config::WatchInterval() const {
  std::shared_lock l(mu_);
  return watchInterval_;
}
std::vector<std::string> Config::Servers() const {
  std::shared_lock l(mu_);
  return servers_;
}

base::Result<void> Config::SetDialTimeout(Duration t) {
  if (t < Duration::zero() || t > std::chrono::seconds(60)) return base::Failf("invalid dial timeout value");
  std::unique_lock l(mu_);
  dialTimeout_ = t;
  return {};
}

base::Result<void> Config::SetTimeout(Duration t) {
  if (t < Duration::zero() || t > std::chrono::seconds(300)) return base::Failf("invalid timeout value");
  std::unique_lock l(mu_);
  timeout_ = t;
  return {};
}

void Config::SetDiscover(bool d) {
  std::unique_lock l(mu_);
  discover_ = d;
}

base::Result<void> Config::SetServers(const std::vector<std::string>& servers) {
  for (const std::string& s : servers) {
    if (!URL::Parse(s)) return base::Fail(base::Error("invalid server address " + s));
  }
  std::vector<std::string> copy(servers);
  std::unique_lock l(mu_);
  servers_.swap(copy);
  return {};
}

void Config::SetRetries(int64_t r) {
  std::unique_lock l(mu_);
  retries_ = r;
}

void Config::SetConnectRetries(int64_t r) {
  std::unique_lock l(mu_);
  connectRetries_ = r;
}

base::Result<std::shared_ptr<Config>> NewConfig(const std::vector<std::string>& servers) {
  auto cfg = std::make_shared<Config>();
  if (auto r = cfg->SetServers(servers); !r) return base::Fail(r.error());
  return cfg;
}

}  // namespace drovelkit
