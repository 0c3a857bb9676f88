// Test support: a client whose one active node is a loopback test server.
// Included only by test programs.
#pragma once

#include <memory>
#include <string>

#include "drovelkit/client.h"
#include "drovelkit/testing_server.h"

namespace drovelkit::testing {

// Routes go on `server` before Start(); Start() serves them and makes
// `client` (settings of `cfg`, default ones when none) with `node` as its only
// active node. Pauses between request passes are skipped, and dumps and traces
// stay off whatever the environment says.
struct OneNodeClient {
  TestServer server;
  std::shared_ptr<DrovelClient> client;
  NodePtr node;

  explicit OneNodeClient(std::string name = "A") : server(std::move(name)) {}

  void Start(std::shared_ptr<Config> cfg = nullptr, std::string identity = "", std::string topology = "") {
    server.Start();
    if (!cfg) cfg = NewConfig().value();
    client = std::make_shared<DrovelClient>(*cfg);
    client->SetSleepFunc([](std::chrono::nanoseconds) {});
    client->SetDumpRequests("");
    client->SetTraceRequests("");
    node = std::make_shared<DrovelNode>(URL::Parse(server.url()).value(), std::move(identity), std::move(topology));
    client->AddNodes({node});
    client->ActivateNodes({node});
  }
  std::string url() const { return server.url(); }
};

}  // namespace drovelkit::testing
