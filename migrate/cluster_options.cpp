/*
 * Fits a client configuration with the options of the side its host belongs to. The host text is
 * compared with opts.Source and opts.Dest, the match picks the TLS files, and a destination also
 * gets the shared write limiter. A host matching neither gets default TLS files and no limiter.
 */
#include "migrate/cluster_options.h"

#include <memory>
#include <mutex>

#include "migrate/opts.h"

namespace migrate {

namespace {

drovelkit::TLSFiles sourceTLS() { return {opts.SourceCAFile, opts.SourceCertFile, opts.SourceKeyFile}; }
drovelkit::TLSFiles destTLS() { return {opts.DestCAFile, opts.DestCertFile, opts.DestKeyFile}; }

// One bucket for the whole process, whichever task or client writes.
drovelkit::RateLimiterPtr writeLimiter() {
  static std::once_flag once;
  static drovelkit::RateLimiterPtr limiter;
  std::call_once(once, [] {
    // Runs on the first call alone, so opts must be parsed by then; a rate of zero or below leaves
    // the pointer null for good.
    if (opts.MaxWriteRate > 0) limiter = std::make_shared<drovelkit::RateLimiter>(opts.MaxWriteRate);
  });
  return limiter;
}

}  // namespace

base::Result<void> applyClusterOptions(drovelkit::Config& cfg, const std::string& host) {
  const bool source = host == opts.Source;
  const bool dest = host == opts.Dest;
  drovelkit::TLSFiles tls;
  if (source && dest) {
    const drovelkit::TLSFiles none;
    if (sourceTLS() != none && destTLS() != none && sourceTLS() != destTLS()) {
      return base::Failf("--src and --dest name the same node ({}), so give its TLS files once, with --src-* or --dest-*",
                         host);
    }
    tls = sourceTLS() != none ? sourceTLS() : destTLS();
  } else if (source) {
    tls = sourceTLS();
  } else if (dest) {
    tls = destTLS();
  }
  if (auto r = cfg.SetTLS(tls); !r) return base::Fail(r.error());
  // Only the destination is written to; reads send no bodies.
  if (dest) cfg.SetBodyRateLimiter(writeLimiter());
  return {};
}

}  // namespace migrate
