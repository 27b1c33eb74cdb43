// Status: the error value every fallible operation of the host returns.
// It holds nothing on success and the failure's description otherwise; the
// description is the text that ends up in the log.
#pragma once

#include <string>
#include <utility>

namespace lindenmoor {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Failure(std::string description) {
    Status s;
    s.failed_ = true;
    s.description_ = std::move(description);
    return s;
  }

  bool ok() const { return !failed_; }
  const std::string& description() const { return description_; }

 private:
  bool failed_ = false;
  std::string description_;
};

}  // namespace lindenmoor
