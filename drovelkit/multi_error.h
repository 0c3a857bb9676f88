// A list of errors, for operations that try several things and report all
// that failed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace drovelkit {

// A list of errors, kept in the order added.
class multiError {
 public:
  void Add(const base::Error& err) { errs_.push_back(err); }
  void Add(const std::optional<base::Error>& err) {
    if (err) errs_.push_back(*err);
  }
  bool HasError() const { return !errs_.empty(); }
  // The texts of all errors joined with "; ".
  std::string String() const;
  base::Error Error() const { return base::Error(String()); }
  const std::vector<base::Error>& Errors() const { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

}  // namespace drovelkit
