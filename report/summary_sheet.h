// The Summary sheet at the front of a report workbook: the task's
// description at the top (when every run shares it; else the title), a
// table of all runs, one row each, then one block per run that leads with
// the answer (the outcome in one line, each refined constant as log β ± sd
// with its 95 % interval and as K with its unit and interval), then the
// model in words (every species, its log β and K with their standard
// deviations and intervals), the criterion and sigma explained, degrees of
// freedom, numbers of points, channels and iterations, the termination in
// plain words and the optimiser's message.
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

// The termination in plain words ("converged: the scaled gradient fell
// below its tolerance"), and the criterion explained in one line (the
// outcome in one line is OutcomeLine of report/constant_text.h).
std::string TerminationInWords(const FitResults& results);
std::string CriterionInWords(const FitResults& results);
// "log beta 4.201 +- 0.012" for every refined constant, "; "-separated, with
// the species names where the task has them.
std::string ConstantsInWords(const FitResults& results);

}  // namespace kvorn
