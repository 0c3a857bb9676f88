// Name tables of the fetch schema's enumerations. Nothing else of that schema
// is used here; the tables are filled once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

namespace wire::fetch {

enum Kind : uint8_t {
  KindUNKNOWN = 0,
  KindNUMERIC = 1,
  KindHIST = 2,
  KindHIST_CUMULATIVE = 3,
  KindTEXT = 4,
};

enum Series : uint8_t {
  SeriesNONE = 0,
  SeriesNumericSeries = 1,
  SeriesHistSeries = 2,
  SeriesTextSeries = 3,
};

extern const std::map<Kind, std::string_view> EnumNamesKind;
extern const std::map<std::string_view, Kind> EnumValuesKind;
extern const std::map<Series, std::string_view> EnumNamesSeries;
extern const std::map<std::string_view, Series> EnumValuesSeries;

}  // namespace wire::fetch
