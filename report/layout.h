// The report of a fit and the cross-validation table, cell by cell.
//
// Rows and columns are 1-based. With S species, K refined parameters, N points,
// L channels and T = K + 2S + N the full report holds, from the top: the
// termination message (A1), the criterion (A2, A3), the logarithms of the
// constants (row 4), the covariance matrix (row S + 5), the intensity factors
// (row K + S + 6), the weighted discrepancies with their point means (row
// K + 2S + 7) and channel means (rows T + 9, T + 10), the variances, skewness,
// kurtosis, the robust chi-square and its degrees of freedom (rows T + 11 to
// T + 22), the multiple, partial and total correlation coefficients, the
// singular values and vectors of the information matrix, the concentrations
// (row T + 5K + 28) and, with activities, the activity coefficients.
#pragma once

#include <cstdint>
#include <span>

#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "report/fit_results.h"
#include "report/sheet.h"
#include "report/statistics.h"

namespace kvorn {

// The message written into A1 is TerminationMessage of the fit's outcome
// (engine/fit_outcome.h); a code outside 1..4 leaves A1 unwritten.

// Writes the full report of a fit into the sheet from its results record
// (the record the results file and the Summary sheet read: the constants,
// the refined parameters, the intensity factors, the concentrations or
// activities, the criterion and the termination) and its statistics.
// Writes cells only: the caller takes the active sheet before and ends the
// report after. Throws ReportError from the sheet, and std::invalid_argument
// when the results and the statistics disagree in their dimensions or an
// array of the results is short.
void WriteReport(Sheet& sheet, const FitResults& results, const ReportStatistics& statistics);

// A fit whose results say it failed says so at the top: A1 then holds "The
// fit failed: ", the reason and the termination message. Writes nothing
// otherwise.
void WriteFitVerdict(Sheet& sheet, const FitResults& results);

// The cross-validation table: the bold title in A1, one row per left-out
// point p (row p + 2: the l residuals of its evaluation in columns 1..l, the
// refined log constants fitted without it in columns l + 2 onwards), and the
// variance under the title "Variance" in rows n + 2 and n + 3.
void WriteCrossValidationTitle(Sheet& sheet);
void WriteCrossValidationRow(Sheet& sheet, std::int32_t point, std::span<const double> residuals,
                             std::span<const double> refined);
void WriteCrossValidationVariance(Sheet& sheet, std::int32_t n, double variance);

}  // namespace kvorn
