// The texts progress lines and summaries print figures in: byte counts and
// elapsed times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace engine {

// "999 B", "1.5 kB", "9.2 EB": decimal units.
std::string byteCountSI(int64_t b);

// The elapsed-time text of progress lines: d truncated towards zero to whole
// milliseconds, printed as "0s", "345ms", "1.5s", "2m0s", "26h3m7.004s".
std::string formatElapsed(std::chrono::nanoseconds d);

// Elapsed time since `start` on the steady clock, as formatElapsed prints it.
std::string elapsedSince(std::chrono::steady_clock::time_point start);

}  // namespace engine
