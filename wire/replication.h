// Kinds of replicated messages. No table of the rollup merge format refers to
// them and the tool never writes them; only their names and numbers exist here.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

namespace wire::nntbs {

enum ReplicationValue : uint8_t {
  ReplicationValueNONE = 0,
  ReplicationValueNNT_V2 = 1,
  ReplicationValueText = 2,
  ReplicationValueHistogram = 3,
  ReplicationValueRawNumeric = 4,
  ReplicationValueLogMsg = 5,
  ReplicationValueLoadLuaMsg = 6,
  ReplicationValueDeleteMsg = 7,
  ReplicationValueSurrogatePut = 8,
  ReplicationValueActivityRebuild = 9,
  ReplicationValueSetCrdtAlter = 10,
  ReplicationValueSetCrdtMergeRequest = 11,
};

// Value to name and name to value, filled once at start-up.
extern const std::map<ReplicationValue, std::string_view> EnumNamesReplicationValue;
extern const std::map<std::string_view, ReplicationValue> EnumValuesReplicationValue;

}  // namespace wire::nntbs
