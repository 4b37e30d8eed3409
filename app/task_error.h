// How errors leave the task object, the dispatch layer, the task-file loader
// and the program: one exception type whose kind says what went wrong, so
// that the automation server can turn it into a JSON-RPC error code and the
// command line into an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace kvorn {

enum class ErrorKind {
  UnknownMember,  // no member of that name or identifier, or the wrong kind of member
  BadArgument,    // wrong count or type of arguments, value or index out of range, bad size
  RunRefused,     // Run refused the task before fitting
  ReportTarget,   // the report target failed
  Resource,       // the system could not give what a valid request needs (memory, files)
  FitFailed       // the fit ran and its report was written, but its result cannot be trusted
};

class TaskError : public std::runtime_error {
 public:
  TaskError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  // With a reason that machine clients read apart from the message (the
  // automation server sends it as the error's data).
  TaskError(ErrorKind kind, const std::string& message, std::string reason)
      : std::runtime_error(message), kind_(kind), reason_(std::move(reason)) {}
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  ErrorKind kind_;
  std::string reason_;
};

}  // namespace kvorn
