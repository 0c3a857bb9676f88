#include "drovelkit/series.h"

#include <string>

namespace drovelkit {

bool IsNoData(const base::Error& err, SeriesRead read) {
  // Only a node's reply can say "no data"; its error's kind is "status N"
  // and its text ends with the reply body as it came.
  if (!err.kind().starts_with("status ")) return false;
  const std::string& text = err.message();
  switch (read) {
    case SeriesRead::Raw:
      return text.ends_with("{ \"error\": \"no data found\" }\n") || text.ends_with("{ \"error\": \"not found\" }\n") ||
             text.ends_with("{ \"error\": \"proxy: not found\" }\n");
    case SeriesRead::NNTFile:
      return text.ends_with("{ \"error\": \"metric not found\" }\n") ||
             text.ends_with("{ \"error\": \"no such rollup\" }\n");
    case SeriesRead::NNTBS:
      // A 404 with an empty body.
      return err.kind() == "status 404" && text.ends_with("[404] ");
  }
  return false;
}

}  // namespace drovelkit
