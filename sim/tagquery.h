// Tag queries of the search endpoint: and(...), or(...), not(...) over tag
// matches "category:value", where either side may use the wildcards * and ?
// or be written as b"<base64>". A bare category matches any value.
//
// A metric's tags are its check tags, the stream tags of its name
// ("name|ST[cat:val,...]"), and "__name" (the name without stream tags),
// "__check_uuid" and "__type" (one per data kind).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sim {

using Tag = std::pair<std::string, std::string>;

class TagQuery {
 public:
  static base::Result<TagQuery> Parse(std::string_view text);
  bool Matches(const std::vector<Tag>& tags) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// The tags of one metric.
std::vector<Tag> MetricTags(std::string_view uuid, std::string_view name, std::string_view type,
                            const std::vector<std::string>& check_tags);

// '*' matches any run of bytes, '?' any one byte.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace sim
