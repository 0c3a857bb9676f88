// The way every request a node receives goes: the cluster's faults and
// request log first, then the handler of its endpoint, then the reply as the
// faults change it. Nodes are given this when their cluster starts, so the
// node (its port and server) knows nothing of clusters or endpoints.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class Node;

void Serve(Node& node, const httplib::Request& req, httplib::Response& res);

}  // namespace sim
