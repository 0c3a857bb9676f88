// The TLS settings of a cluster: which files a client's connections use.
#pragma once

#include <string>

namespace drovelkit {

// Files for TLS connections to the cluster's nodes, PEM encoded; an empty
// path is not set. `caFile` replaces the system's trusted authorities for
// this cluster; `certFile` (with `keyFile`, unless the key is in the same
// file) is the certificate the client shows when a node asks for one.
struct TLSFiles {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool operator==(const TLSFiles&) const = default;
};

}  // namespace drovelkit
