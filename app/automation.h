// The automation server: JSON-RPC 2.0 over a pipe, one message per line.
// Requests come on one stream, responses and progress notifications go to
// another; diagnostics never go there. One server serves one task object.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>

#include "app/task_object.h"
#include "engine/progress.h"

namespace kvorn {

// JSON-RPC error codes of the server.
enum RpcErrorCode : int {
  kRpcParseError = -32700,
  kRpcInvalidRequest = -32600,
  kRpcMethodNotFound = -32601,
  kRpcInvalidParams = -32602,
  kRpcInternalError = -32603,
  kRpcRunRefused = -32001,
  kRpcReportFailed = -32002,
  kRpcFitFailed = -32003  // the fit failed; its report was written; data: {"reason": ...}
};

int RpcCodeFor(ErrorKind kind);

// Longest request line read, in bytes (without its line end). A longer line
// is answered with kRpcInvalidRequest naming this limit and skipped up to its
// line end; the server goes on with the next line.
inline constexpr std::size_t kMaxRequestLineBytes = 1024 * 1024;

// Reads one line from `in` into `line` (without the '\n'), keeping at most
// `limit` bytes; the rest of a longer line is read and dropped. Returns false
// at the end of input with nothing read; sets `too_long` when bytes were
// dropped.
bool ReadRequestLine(std::istream& in, std::string& line, bool& too_long, std::size_t limit = kMaxRequestLineBytes);

// Progress as JSON-RPC notifications:
// {"jsonrpc":"2.0","method":"progress","params":{"field":"status","label":"Status:","text":"Running"}}
class RpcProgress final : public Progress {
 public:
  explicit RpcProgress(std::ostream& out) : out_(out) {}

 protected:
  void Changed(ProgressField field, const ProgressRecord& record) override;

 private:
  std::ostream& out_;
};

class AutomationServer {
 public:
  AutomationServer(TaskObject& task, std::ostream& out) : task_(task), out_(out), progress_(out) {}

  // Handles one line. Writes the response (if the request has an id, or the
  // line could not be read as a request) and returns false once the task has
  // been released.
  bool HandleLine(const std::string& line);

  // Reads requests (lines of at most kMaxRequestLineBytes) until `release`
  // or the end of input (which counts as release). Returns the process exit
  // status (0).
  int Serve(std::istream& in);

  bool released() const { return released_; }
  // The progress view that Run should report to.
  Progress& progress() { return progress_; }

 private:
  TaskObject& task_;
  std::ostream& out_;
  RpcProgress progress_;
  bool released_ = false;
};

}  // namespace kvorn
