/*
 * Defines the lookup tables between the numbers and the names of the Kind and Series enumerations,
 * one for each direction.
 */
#include "wire/fetch.h"

namespace wire::fetch {

const std::map<Kind, std::string_view> EnumNamesKind = {
    {KindUNKNOWN, "UNKNOWN"}, {KindNUMERIC, "NUMERIC"}, {KindHIST, "HIST"}, {KindHIST_CUMULATIVE, "HIST_CUMULATIVE"},
    {KindTEXT, "TEXT"},
};

// Holds the same pairs as EnumNamesKind, kept in step by hand: an enumerator added to one table
// alone would convert in one direction only.
const std::map<std::string_view, Kind> EnumValuesKind = {
    {"UNKNOWN", KindUNKNOWN}, {"NUMERIC", KindNUMERIC}, {"HIST", KindHIST}, {"HIST_CUMULATIVE", KindHIST_CUMULATIVE},
    {"TEXT", KindTEXT},
};

const std::map<Series, std::string_view> EnumNamesSeries = {
    {SeriesNONE, "NONE"},
    {SeriesNumericSeries, "NumericSeries"},
    {SeriesHistSeries, "HistSeries"},
    {SeriesTextSeries, "TextSeries"},
};

const std::map<std::string_view, Series> EnumValuesSeries = {
    {"NONE", SeriesNONE},
    {"NumericSeries", SeriesNumericSeries},
    {"HistSeries", SeriesHistSeries},
    {"TextSeries", SeriesTextSeries},
};

}  // namespace wire::fetch
