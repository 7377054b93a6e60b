// status.h - the result of a checked library operation.
//
// A Status is either ok or carries one reason in plain words ("truncated
// pixel rows", "bit count 16, only 24 is read"). The reason names the problem,
// not the file: the caller knows the path and puts it in front.
#ifndef VELMSTRUCTS_STATUS_H
#define VELMSTRUCTS_STATUS_H

#include <string>
#include <utility>

namespace Velmstructs {

class Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  static Status fail(std::string reason) { return Status(std::move(reason)); }

  bool isOk() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& reason() const { return reason_; }

 private:
  explicit Status(std::string reason) : failed_(true), reason_(std::move(reason)) {}
  bool failed_ = false;
  std::string reason_;
};

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_STATUS_H
