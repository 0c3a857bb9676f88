// A topology document: decoded, compiled into the ring, searched, written out
// and read back to the same nodes and hash.
#include <cstdlib>

#include "drovelkit/topology.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(fuzz::Text(data, size));
  auto t = drovelkit::Topology::Parse(xml);
  if (!t) return 0;
  (void)t->FindMetric("6a3e1b50-2f0c-4b8e-9d51-0c2f6a7e9b14", "cpu`idle");
  (void)t->FindN("key", 3);
  drovelkit::Topology copy = *t;
  (void)copy.FindN("other key", 2);
  auto back = drovelkit::Topology::Parse(t->ToXML());
  if (!back || back->Nodes != t->Nodes || back->Hash != t->Hash || back->WriteCopies != t->WriteCopies) std::abort();
  return 0;
}
