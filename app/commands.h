// The program's three jobs: registration, the automation server and the
// command-line fit. Each returns the process exit status.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/task_object.h"
#include "engine/progress.h"

namespace kvorn {

// Exit statuses of the program.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,     // anything else (the system refused a resource)
  kExitBadInput = 2,     // bad task file or bad arguments
  kExitReportFailed = 3, // the report target failed
  kExitFitFailed = 4     // the fit failed (the report was written and says why)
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
  std::vector<std::string> tasks;  // the task files (one, or a batch)
  std::string output;  // the report; empty: the task file's name with .xlsx (one task only)
  std::string json;    // the results file; empty: beside the report, X.results.json (one task only)
  int jobs = 0;        // tasks fitted at a time in a batch; 0: the number of cores
  std::string summary; // the batch summary files PATH.csv and PATH.json; empty: none
  bool quiet = false;
  int threads = 0;       // cross-validation worker threads; 0: one per hardware thread
  bool timings = false;  // print the load, fit and report times on stderr
  bool workbook = true;  // false (--no-workbook): the results file only, no report workbook
};
// Loads the task file, runs the fit and writes the report and the results
// file; with several task files (or a summary path) fits them as a batch and
// returns the worst exit status. A report path that is one of the run's input
// files is refused (exit 2) before the fit; when the report cannot be saved
// after the fit, the summary is still printed (exit 3).
int CommandRun(const RunOptions& options);

// The fit behind Run: checks the task and that the workbook can hold its
// report, opens the report workbook and checks its path (all before the fit), fits (or cross-validates) with progress to
// `progress`, and writes the report into the workbook, which is saved.
RunSummary FitAndReport(TaskObject& task, ReportWorkbook& report, Progress& progress, int cv_threads = 0);

// The fit behind Run without a report: checks the task and fits (or
// cross-validates) it; the results are the summary's.
RunSummary FitOnly(TaskObject& task, Progress& progress, int cv_threads = 0);

// The summary `kvorn run` prints after the fit, the answer first: the
// outcome in one line ("Converged after ...", "Not converged: ...", or "The
// fit failed: " and the reason), each refined constant by its species as
// log β ± sd with its 95 % interval and as K with its unit and interval,
// then the optimiser's termination message, the criterion and sigma
// explained in words, the determinability, and a note when Act 1 was not
// applied. After a cross-validation: its variance.
std::string SummaryText(const RunSummary& summary);

}  // namespace kvorn
