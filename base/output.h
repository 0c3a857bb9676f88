// Progress output. Every line goes out in one write(2) so that lines written by
// concurrent tasks never interleave.
#pragma once

#include <string_view>

namespace base {

// Writes `text` to standard output with a single write (looping only on a
// partial write). Never throws.
void WriteStdout(std::string_view text);

// The same for standard error.
void WriteStderr(std::string_view text);

}  // namespace base
