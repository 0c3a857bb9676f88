/*
 * Joins the collected messages in order; an empty list gives an empty string.
 */
#include "drovelkit/multi_error.h"

namespace drovelkit {

std::string multiError::String() const {
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out += "; ";
    out += errs_[i].message();
  }
  return out;
}

}  // namespace drovelkit
