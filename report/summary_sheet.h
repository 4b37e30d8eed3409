// The Summary sheet at the front of a report workbook: one block per run of
// the workbook (its sheet name, the model in words, each refined log beta
// and K with its standard deviation and 95 % interval, the criterion
// explained in one line, sigma, degrees of freedom, numbers of points,
// channels and iterations, the termination and the outcome in plain words),
// and a table of all runs at the top, one row each.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "report/fit_results.h"
#include "report/xlsx_formats.h"

struct lxw_workbook;

namespace kvorn {

inline constexpr const char* kSummarySheetName = "Summary";

// One run as the Summary lists it: the name of its report sheet and its results.
struct SummaryRun {
  std::string sheet;
  const FitResults* results;
};

// Adds the Summary sheet to `workbook` (call before the report sheets so that
// it stands first), its plain number formats taken from the workbook's
// `formats`. `target` names the workbook in errors (ReportError).
void WriteSummarySheet(lxw_workbook* workbook, std::span<const SummaryRun> runs, XlsxFormats& formats,
                       const std::string& target);

// The termination and the outcome in plain words ("Converged: the gradient
// fell below its tolerance"), and the criterion explained in one line.
std::string TerminationInWords(const FitResults& results);
std::string OutcomeInWords(const FitResults& results);
std::string CriterionInWords(const FitResults& results);
// "log beta 4.201 +- 0.012" for every refined constant, "; "-separated, with
// the species names where the task has them.
std::string ConstantsInWords(const FitResults& results);

}  // namespace kvorn
