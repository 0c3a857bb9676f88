// What one run copies from where to where, decided once by the plan and handed
// down to every flow, so nothing below the plan reads the command line.
#pragma once

#include <cstdint>

namespace migrate {

class clusterContext;

// Account IDs are written in their low 32 bits.
inline int32_t writtenAccount(int64_t account) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(account) & 0xFFFFFFFFu));
}

struct runRecord {
  clusterContext* source = nullptr;
  clusterContext* dest = nullptr;
  // The account every written record carries (the destination account as
  // writtenAccount gives it).
  int32_t destAccount = 0;
  // The time window of the listing and of the raw reads, in seconds.
  int64_t startTimestamp = 1;
  int64_t endTimestamp = 0;
  // Read and convert everything, write nothing.
  bool dryRun = false;
};

}  // namespace migrate
