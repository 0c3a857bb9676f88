/*
 * Holds the lookup tables between replication kinds and their names, one for each direction. They
 * are built during static initialisation, so static initialisers in other source files cannot
 * count on them being ready.
 */
#include "wire/replication.h"

namespace wire::nntbs {

// A kind added to the enum needs an entry here and in the reverse map. Being const, the map has no
// operator[]; at() throws for an unlisted number such as 12, find() returns end().
const std::map<ReplicationValue, std::string_view> EnumNamesReplicationValue = {
    {ReplicationValueNONE, "NONE"},
    {ReplicationValueNNT_V2, "NNT_V2"},
    {ReplicationValueText, "Text"},
    {ReplicationValueHistogram, "Histogram"},
    {ReplicationValueRawNumeric, "RawNumeric"},
    {ReplicationValueLogMsg, "LogMsg"},
    {ReplicationValueLoadLuaMsg, "LoadLuaMsg"},
    {ReplicationValueDeleteMsg, "DeleteMsg"},
    {ReplicationValueSurrogatePut, "SurrogatePut"},
    {ReplicationValueActivityRebuild, "ActivityRebuild"},
    {ReplicationValueSetCrdtAlter, "SetCrdtAlter"},
    {ReplicationValueSetCrdtMergeRequest, "SetCrdtMergeRequest"},
};

// Matching is exact and case-sensitive: "Text" gives 2, "text" is not found.
const std::map<std::string_view, ReplicationValue> EnumValuesReplicationValue = {
    {"NONE", ReplicationValueNONE},
    {"NNT_V2", ReplicationValueNNT_V2},
    {"Text", ReplicationValueText},
    {"Histogram", ReplicationValueHistogram},
    {"RawNumeric", ReplicationValueRawNumeric},
    {"LogMsg", ReplicationValueLogMsg},
    {"LoadLuaMsg", ReplicationValueLoadLuaMsg},
    {"DeleteMsg", ReplicationValueDeleteMsg},
    {"SurrogatePut", ReplicationValueSurrogatePut},
    {"ActivityRebuild", ReplicationValueActivityRebuild},
    {"SetCrdtAlter", ReplicationValueSetCrdtAlter},
    {"SetCrdtMergeRequest", ReplicationValueSetCrdtMergeRequest},
};

}  // namespace wire::nntbs
