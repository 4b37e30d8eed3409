// The pipeline of a task's fit, one call for every front end (the command
// line, the batch, compare, the automation server, the page, the
// spreadsheet extension): prepare and fit, judge the outcome, analyse the
// uncertainty, build the results record, and write the report into a sheet;
// or, for a cross-validation, the leave-one-out fits, their verdict, the
// table and its results. The front ends check their input and build the fit
// records from it; what happens to the records from there on is decided
// here and nowhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "engine/progress.h"
#include "engine/uncertainty.h"
#include "report/emf_results.h"
#include "report/figures.h"
#include "report/fit_results.h"
#include "report/phase_time.h"
#include "report/sheet.h"
#include "report/task_labels.h"
#include "report/uncertainty_results.h"

namespace kvorn {

// What the pipeline fits. The problem's arrays are the task's own storage,
// in the client's layout and units (decimal log constants); the pipeline
// writes its outputs and, after a single fit, the refined constants into
// Beta and the fitted rows of Part, and leaves every other input as it was.
struct FitPipelineInput {
  FitProblem* problem = nullptr;       // the fit records (every array the fit reads, and its outputs)
  FitOptions* options = nullptr;       // the fit's settings, checked (the fit's own record)
  const TaskLabels* labels = nullptr;  // names, axes and the averaged shifts of the task
  const ChartOptions* charts = nullptr;  // what the task asks of its charts
  // The emf readings of potentiometric titrations (null or empty: none);
  // after a single fit its electrodes hold the fitted E0, as Beta holds the
  // refined constants.
  EmfTask* emf = nullptr;
  UncertaintyOptions uncertainty;      // the analyses a single fit asks for
  bool cross = false;                  // a leave-one-out cross-validation instead of a single fit
  int cv_threads = 0;                  // its worker threads (0: one per hardware thread)
};

// One refined parameter after a single fit.
struct RefinedConstant {
  std::int32_t species = 0;  // UC[k], in the client's species order
  double log_beta = 0.0;     // Beta[UC[k]], decimal logarithm
  double sd = 0.0;           // square root of the diagonal of CovFactor * H+ (the report's covariance)
};

// What a run leaves for a summary (the report holds everything else).
struct RunSummary {
  bool cross = false;
  std::int32_t term = 0;   // single fit: the termination code
  double crit = 0.0;       // single fit: the criterion
  double ssr = 0.0;        // single fit: the weighted sum of squared residuals
  std::int32_t dof = 0;    // single fit: the degrees of freedom of the residuals
  std::vector<RefinedConstant> refined;  // single fit
  double cross_variance = 0.0;           // cross-validation
  // Single fit: what happened and the verdict. Cross-validation: the verdict
  // of the first of its fits that failed (status and reason, the reason
  // naming the left-out point), else a success.
  FitOutcome outcome;
  // Whether the activity correction was asked for (Act 1) but not applied,
  // because the method does not apply it.
  bool activity_ignored = false;
  // Everything the run left, as the results file and the Summary show it.
  std::shared_ptr<const FitResults> results;
  PhaseTime fit;     // the fit (all fits of a cross-validation)
  PhaseTime report;  // statistics, report and its save
  std::optional<FitUncertainty> uncertainty;  // single fit: determinability and what the options ask
};

// The sheet failed after the fit had finished: the summary of the finished
// fit travels with the error, so that it is not lost.
class ReportNotWritten : public ReportError {
 public:
  ReportNotWritten(RunSummary summary, const ReportError& error)
      : ReportError(error), summary_(std::move(summary)) {}
  const RunSummary& summary() const noexcept { return summary_; }

 private:
  RunSummary summary_;
};

// Runs the pipeline and writes into `sheet` (its active sheet is taken
// before the fit, EndReport() follows the report or the table; a sheet that
// discards gets nothing). Errors: ReportNotWritten when the sheet failed
// after the fit, ReportError when it failed before; std::invalid_argument
// for a task the engine refuses; std::bad_alloc and std::length_error when
// memory is short. Every input array ends as it was given (Beta and the
// fitted rows of Part aside, after a single fit), also when an error ends
// the call.
RunSummary RunFitPipeline(FitPipelineInput& input, Sheet& sheet, Progress& progress);

}  // namespace kvorn
