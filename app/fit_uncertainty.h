// The uncertainty analysis of a Run's single fit: determinability (always,
// it costs nothing), and, when the task's options ask for them, profile
// intervals, the bootstrap and the leave-one-out influence of each point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/task_object.h"
#include "engine/fit_records.h"
#include "engine/uncertainty.h"
#include "report/determinability.h"
#include "report/uncertainty_results.h"
#include "report/statistics.h"

namespace kvorn {

// The leave-one-out fits of a fitted problem (client layout; they start from
// its constants) on `threads` workers, and each point's influence: `sd` (sv)
// scales the shifts, limit <= 0 takes 2 / sqrt(n). Errors as LeaveOneOut's.
PointInfluence InfluenceOfPoints(const FitProblem& fitted, const FitOptions& options, std::span<const double> sd,
                                 double limit, int threads);

// The options as the task's properties give them.
UncertaintyOptions UncertaintyOptionsOf(const CKvornDlgAutoProxy& task);

// Refuses options the analysis cannot honour (TaskError RunRefused, naming
// the property, what was expected and what was found): Level outside (0, 1),
// Bootstrap other than 0, 1 or 2, fewer than 2 Replicates with a bootstrap,
// negative Threads, Influence with fewer than 2 points or more fitted
// intensity factors than the points of a leave-one-out fit.
void ValidateUncertaintyOptions(const CKvornDlgAutoProxy& task);

// The analysis of a problem as the single fit left it (client layout) with
// the statistics of its report.
FitUncertainty AnalyseUncertainty(const FitProblem& fitted, const FitOptions& options,
                                  const ReportStatistics& statistics, const TaskLabels& labels,
                                  const UncertaintyOptions& wanted);

// The analysis as lines for the summary of `kvorn run`.
std::string UncertaintyText(const FitUncertainty& u);

}  // namespace kvorn
