/*
 * Writes the nodes out as a topology XML document and parses that text back, instead of filling a
 * Topology directly. Ownership lookups run on the parsed result and yield positions in its Nodes
 * list; Owns and LocateXML both go through Owners, so they agree with each other.
 */
#include "sim/placement.h"

#include <algorithm>

#include <fmt/format.h>

namespace sim {

namespace {

void AppendNodeXML(std::string& out, const drovelkit::TopologyNode& n) {
  out += fmt::format("  <node id=\"{}\" address=\"{}\" port=\"{}\" apiport=\"{}\" weight=\"{}\"", n.ID, n.Address,
                     n.Port, n.APIPort, n.Weight);
  if (n.Side == drovelkit::TopoSideA) out += " side=\"a\"";
  if (n.Side == drovelkit::TopoSideB) out += " side=\"b\"";
  out += "/>\n";
}

// One count fills both attributes, so n equals write_copies whether the document lists the whole
// cluster or just a metric's owners.
std::string DocumentXML(const std::vector<drovelkit::TopologyNode>& nodes, int write_copies) {
  std::string out = fmt::format("<nodes n=\"{0}\" write_copies=\"{0}\">\n", write_copies);
  for (const auto& n : nodes) AppendNodeXML(out, n);
  out += "</nodes>\n";
  return out;
}

}  // namespace

base::Result<Placement> Placement::Build(const std::vector<PlacementNode>& nodes, int write_copies) {
  std::vector<drovelkit::TopologyNode> entries;
  for (const auto& n : nodes) {
    drovelkit::TopologyNode e;
    e.ID = n.id;
    e.Address = "127.0.0.1";
    e.Port = n.port;
    // With port 8001 and api_port 0, both port and apiport become 8001.
    e.APIPort = n.api_port != 0 ? n.api_port : n.port;
    e.Weight = n.weight;
    e.Side = n.side;
    entries.push_back(std::move(e));
  }
  Placement p;
  p.xml_ = DocumentXML(entries, write_copies);
  // Compile the document exactly as a client reads it, so the hash and the
  // ring are the ones the clients compute.
  auto t = drovelkit::Topology::Parse(p.xml_);
  if (!t) return base::Fail(base::Error::Wrap("topology: ", t.error()));
  p.topology_ = std::move(*t);
  return p;
}

// Maps the node IDs found for the metric to positions in topology_.Nodes, keeping their order. A
// failed lookup gives an empty list, so Owns is then false and LocateXML returns a document
// without nodes.
std::vector<int> Placement::Owners(std::string_view uuid, std::string_view metric) const {
  std::vector<int> out;
  auto ids = topology_.FindMetricNodeIDs(uuid, metric);
  if (!ids) return out;
  for (const auto& id : *ids) {
    for (size_t i = 0; i < topology_.Nodes.size(); ++i) {
      if (topology_.Nodes[i].ID == id) {
        out.push_back(static_cast<int>(i));
        break;
      }
    }
  }
  return out;
}

bool Placement::Owns(int index, std::string_view uuid, std::string_view metric) const {
  auto owners = Owners(uuid, metric);
  return std::find(owners.begin(), owners.end(), index) != owners.end();
}

std::string Placement::LocateXML(std::string_view uuid, std::string_view metric) const {
  std::vector<drovelkit::TopologyNode> owners;
  for (int i : Owners(uuid, metric)) owners.push_back(topology_.Nodes[static_cast<size_t>(i)]);
  return DocumentXML(owners, topology_.WriteCopies);
}

}  // namespace sim
