// The program's three jobs: registration, the automation server and the
// command-line fit. Each returns the process exit status.
#pragma once

#include <string>

#include "app/task_object.h"
#include "engine/progress.h"

namespace kvorn {

// Exit statuses of the program.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,     // anything else (the system refused a resource)
  kExitBadInput = 2,    // bad task file or bad arguments
  kExitReportFailed = 3 // the report target failed
};

int ExitStatusFor(ErrorKind kind);

// Registers this program in the per-user registry and prints the
// confirmation text on stdout.
int CommandRegister();

struct ServeOptions {
  std::string report = "kvorn-report.xlsx";
};
// Serves one task object over stdin/stdout until it is released.
int CommandServe(const ServeOptions& options);

struct RunOptions {
  std::string task;    // the task file
  std::string output;  // the report; empty: the task file's name with .xlsx
  bool quiet = false;
};
// Loads the task file, runs the fit and writes the report.
int CommandRun(const RunOptions& options);

// The fit behind Run: fills the records from the task, fits (or
// cross-validates), writes the report to `report_path` and reports progress.
// This is the one place where the engine and the report are wired in.
void FitAndReport(CKvornDlgAutoProxy& task, const std::string& report_path, Progress& progress);

}  // namespace kvorn
