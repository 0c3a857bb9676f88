/*
 * Searches a comma-separated list piece by piece, without copying or trimming; an empty list
 * counts as one empty piece.
 */
#include "engine/kinds.h"

namespace engine {

bool hasMetricType(std::string_view typeList, std::string_view metricType) {
  size_t start = 0;
  while (true) {
    size_t comma = typeList.find(',', start);
    std::string_view piece =
        typeList.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece == metricType) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace engine
