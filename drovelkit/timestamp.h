// Points in time as the request parameters carry them.
#pragma once

#include <chrono>
#include <string>

namespace drovelkit {

// Whole seconds since the Unix epoch, with ".%03d" milliseconds when those are
// not zero: 12 s 5 ms is "12.005", exactly 12 s is "12".
std::string formatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace drovelkit
