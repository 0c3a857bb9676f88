// A cluster's topology as its nodes serve it: the topology document, its
// compiled hash (the topology ID) and the placement of metrics on the ring,
// computed by the same code the clients use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drovelkit/topology.h"

namespace sim {

struct PlacementNode {
  std::string id;
  uint16_t port = 0;
  uint16_t api_port = 0;  // where clients reach it; 0: `port`
  uint16_t weight = 0;
  uint8_t side = 0;
};

class Placement {
 public:
  // Builds and compiles the topology of `nodes` on 127.0.0.1.
  static base::Result<Placement> Build(const std::vector<PlacementNode>& nodes, int write_copies);

  const std::string& xml() const { return xml_; }
  const std::string& hash() const { return topology_.Hash; }
  const drovelkit::Topology& topology() const { return topology_; }

  // Indexes of the nodes that own the metric, in placement order.
  std::vector<int> Owners(std::string_view uuid, std::string_view metric) const;
  bool Owns(int index, std::string_view uuid, std::string_view metric) const;
  // The owners as a topology document (the reply of a locate request).
  std::string LocateXML(std::string_view uuid, std::string_view metric) const;

 private:
  drovelkit::Topology topology_;
  std::string xml_;
};

}  // namespace sim
