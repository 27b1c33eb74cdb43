// Status: the error value every fallible operation of the host returns.
// It holds nothing on success; a failure holds its description, the text
// that ends up in the log, and its kind, so that a caller can tell a missing
// file or one that exists already from other failures without reading errno
// after the call. A failure that came from the system keeps its errno value.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace lindenmoor {

class [[nodiscard]] Status {
 public:
  enum class Kind {
    Ok,
    NotFound,  // ENOENT: the file or directory does not exist
    Exists,    // EEXIST: it exists already
    System,    // any other errno value
    Other,     // not the system's: a refusal, a parse error, libgit2's
  };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Failure(std::string description) {
    return Status(Kind::Other, 0, std::move(description));
  }
  // A failure of a system call that set errno to err.
  static Status SystemFailure(int err, std::string description) {
    Kind kind = err == ENOENT ? Kind::NotFound : err == EEXIST ? Kind::Exists : Kind::System;
    return Status(kind, err, std::move(description));
  }

  bool ok() const { return kind_ == Kind::Ok; }
  Kind kind() const { return kind_; }
  bool isNotFound() const { return kind_ == Kind::NotFound; }
  bool isExists() const { return kind_ == Kind::Exists; }
  // The errno value of a system failure, 0 for any other status.
  int systemError() const { return errno_; }
  const std::string& description() const { return description_; }

  // Drops the status on purpose: for best-effort steps whose failure
  // changes nothing the caller does.
  void ignore() const {}

 private:
  Status(Kind kind, int err, std::string description)
      : kind_(kind), errno_(err), description_(std::move(description)) {}

  Kind kind_ = Kind::Ok;
  int errno_ = 0;
  std::string description_;
};

}  // namespace lindenmoor
