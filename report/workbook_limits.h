// What a workbook can hold, checked against the shape of a task before it is
// fitted, so that a fit is never lost to a report its workbook cannot take.
// The sheets' extents follow the report's layout: the report sheet (the
// channels across its columns, the points and species down its rows), the
// cross-validation table, and the data sheet (the tables side by side, the
// residual map across the channels, the channels down its rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "report/task_labels.h"

namespace kvorn {

// Longest text a cell (or a note) holds, in characters.
inline constexpr std::size_t kCellTextLimit = 32767;
// The most text the report puts around a name in one cell or note (the
// determinability lines, "log β NAME (refined)", the notes' words), so that
// a name is refused only when even one such cell cannot hold it.
inline constexpr std::size_t kTextAroundName = 256;

// The shape of a fit as its workbook lays it out.
struct WorkbookShape {
  std::int32_t s = 0, m = 0, n = 0, l = 0;  // species, components, points, channels
  std::int32_t sv = 0;                      // refined constants
  bool cross = false;      // a cross-validation table instead of the report
  bool activity = false;   // the report holds the activity coefficients block
  bool influence = false;  // the data sheet holds the influence table (sv columns)
  std::size_t drawn_channels = 0;  // channels the chart options name (0: chosen, up to 4)
  const TaskLabels* labels = nullptr;      // the names, or null
  std::span<const double> stoichiometry;  // s x m, row-major, for the species' formulas
};

// The extent of a sheet: its last row and column, 1-based.
struct SheetExtent {
  long long rows = 0;
  long long columns = 0;
};

// The report sheet (or the cross-validation table) of the shape.
SheetExtent ReportSheetExtent(const WorkbookShape& shape);
// The data sheet of a single fit (none for a cross-validation: zero extent).
SheetExtent DataSheetExtent(const WorkbookShape& shape);

// Empty when a workbook can hold the fit's report; otherwise the first limit
// it breaks, in words: the sheet, what it needs and the limit (1048576 rows
// and 16384 columns a sheet, 32767 characters a cell), and what to change.
std::string WorkbookLimitProblem(const WorkbookShape& shape);

}  // namespace kvorn
