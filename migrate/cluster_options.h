// What the command line sets on a cluster's client configuration besides
// its address and time-outs: the TLS files of its side and, for the
// destination, the process-wide limit on the bytes written to it.
#pragma once

#include <string>

#include "base/error.h"
#include "drovelkit/config.h"

namespace migrate {

// Applies opts' TLS files and write rate to the configuration of the client
// for `host` (opts.Source or opts.Dest). When both name the same node text,
// the two sides' TLS options must agree (or only one side give them).
base::Result<void> applyClusterOptions(drovelkit::Config& cfg, const std::string& host);

}  // namespace migrate
