// Run: the task object's fit. It checks the task, lends the task object's
// own arrays to the fit records and hands them to the fit pipeline
// (report/fit_pipeline.h), which runs the single fit and writes the full
// report, or, with Cross nonzero, runs the leave-one-out cross-validation and
// writes its table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/task_error.h"
#include "app/task_object.h"
#include "app/timings.h"
#include "engine/fit_outcome.h"
#include "engine/progress.h"
#include "report/fit_pipeline.h"
#include "report/fit_results.h"
#include "report/fit_uncertainty.h"
#include "report/sheet.h"
#include "report/xlsx_sheet.h"

namespace kvorn {

// The report of a Run whose fit (or cross-validation) finished could not be
// written or saved (kind ReportTarget). The summary of the finished fit
// travels with it, so that it is not lost: after a single fit the task's Beta
// and the fitted rows of Part hold the refined values.
class ReportNotSaved : public TaskError {
 public:
  ReportNotSaved(RunSummary summary, const std::string& message)
      : TaskError(ErrorKind::ReportTarget, message), summary_(std::move(summary)) {}
  const RunSummary& summary() const noexcept { return summary_; }

 private:
  RunSummary summary_;
};

// Throws TaskError (FitFailed, the reason as its reason) when the summary's
// fit failed; the report has been written by then.
void RequireFitSuccess(const RunSummary& summary);

// Refuses a task the engine cannot fit, before anything is touched: throws
// TaskError (RunRefused) naming the dimension or array, what was expected and
// what was found. Checked: the dimensions (s, m, n, l positive; sv, svl, su
// not negative; sv <= s, svl <= s, su < m; n >= 2 for a cross-validation);
// every array the task needs, allocated with at least the elements the
// current dimensions require, and every optional array that is allocated
// (the fit reorders or reads it); UC, UP, UV in range and strictly
// ascending; a species of its own for every component with a given total
// when the volume or the activity correction is on; weights of 0 or more.
void ValidateTask(const TaskObject& task);

// Runs the task and writes into `sheet` (its active sheet is taken before
// the fit, EndReport() follows the report or the table). Validates first.
// Without cross-validation the task's Beta and the fitted rows of Part keep
// the refined values; with it every input array ends as the client set it,
// also when an error ends the call. Errors: TaskError with kind RunRefused
// (the task), ReportTarget (the sheet failed; ReportNotSaved when it failed
// after the fit had finished), Resource (no memory).
// cv_threads: worker threads of a cross-validation (0: one per hardware
// thread); the table is the same for every count.
RunSummary RunTask(TaskObject& task, Sheet& sheet, Progress& progress, int cv_threads = 0);

// The report workbook of a program: one xlsx target for the whole life of
// the process. Each Run writes its report into a sheet of its own, "Fit 1",
// "Fit 2", ... or "Cross-validation 1", ..., after a "Summary" sheet that
// lists every run of the workbook.
//
// The charts of a run (a data sheet and charts over its ranges) belong in
// the run-sheet hook (SetRunSheetHook), called at every save after each
// run's report sheet with that run's results.
class ReportWorkbook {
 public:
  explicit ReportWorkbook(std::filesystem::path path) : path_(std::move(path)) {}

  // The target, opened at the first call; its path is checked for writing
  // at every call. Starts the sheet of the next run, named for its kind
  // (`cross`: a cross-validation). Throws TaskError (ReportTarget) with the
  // path and the system's reason.
  Sheet& Open(bool cross = false);
  // Removes the sheet the last Open started, after a run that failed before
  // its report was saved; its number is given to the next run.
  void Abandon();
  const std::filesystem::path& path() const { return path_; }
  // Adds the sheets and charts of each run at every save (see XlsxSheet).
  void SetRunSheetHook(XlsxSheet::RunSheetHook hook);

 private:
  std::filesystem::path path_;
  std::optional<XlsxSheet> sheet_;
  XlsxSheet::RunSheetHook hook_;
  int fits_ = 0, cross_validations_ = 0;
  bool last_cross_ = false;
};

}  // namespace kvorn
