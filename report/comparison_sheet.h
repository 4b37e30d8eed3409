// The Comparison sheet of `kvorn compare`'s workbook, formatted like the
// Summary: one column per model (its outcome above its name, a model that
// failed or did not converge in red), the counts and criteria to meaningful
// digits, the refined constants as log β ± sd, the F-test of every nested
// pair with a note where F is negative or p is 1, and the verdict with each
// of its reasons on a line of its own; printed on one landscape page.
//
// Cells (1-based): A1 the title, row 1 from column B the models' outcomes,
// row 2 their task files, rows 3 to 11 fitted parameters, degrees of
// freedom, sigma, sum of squares, criterion, AIC, AICc, BIC and the
// leave-one-out rms error; "Refined constants" in row 12 and one row per
// constant from row 13; then the F-tests and the verdict.
#pragma once

#include <string>
#include <vector>

#include "report/model_comparison.h"

struct lxw_workbook;
struct lxw_worksheet;

namespace kvorn {

class XlsxFormats;  // report/xlsx_formats.h

inline constexpr const char* kComparisonSheetName = "Comparison";

// Writes the sheet. Throws ReportError with `target` as its path when the
// library refuses a cell.
void WriteComparisonSheet(lxw_workbook* workbook, lxw_worksheet* worksheet, const ModelComparison& comparison,
                          XlsxFormats& formats, const std::string& target);

// The verdict cut into its lines: the preference ("prefer B.json"), then
// each of its reasons (split at the commas outside parentheses).
std::vector<std::string> VerdictLines(const std::string& verdict);

// Why an F-test reads as it does, when it needs saying (a negative F, a p
// of 1); empty otherwise.
std::string FTestNote(const ModelComparison& comparison, const NestedTest& test);

}  // namespace kvorn
