// Stored series: the media types of a metric's text samples, NNT rollup file
// and NNTBS rollup buffer, and how a node says it holds none of them. The
// endpoints themselves are DrovelClient's (ReadTextContext and the others).
#pragma once

#include <string_view>

#include "base/error.h"

namespace drovelkit {

// The media types a node labels these replies and requests with.
inline constexpr std::string_view kTextMediaType = "application/drovel-text";
inline constexpr std::string_view kNNTMediaType = "application/drovel-nnt";
inline constexpr std::string_view kNNTBSMediaType = "application/drovel-nntbs";

// The reads whose failure may mean that the node holds no such data.
enum class SeriesRead { Raw, NNTFile, NNTBS };

// True when `err` is a node's reply that says it has none of the data `read`
// asked for: a reply with a status other than 200 (the error's kind tells)
// whose body is one of that read's "no data" answers. Every other failure,
// a lost connection among them, is a real error.
bool IsNoData(const base::Error& err, SeriesRead read);

}  // namespace drovelkit
