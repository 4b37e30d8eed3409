// The data sheet of a fit: the tables the charts draw, with two frozen header
// rows (a block title above each table, a label above each column). From the
// left: the points (number, point axis, titration), the measured, fitted and
// residual values of the drawn channels, the species distribution; then the
// channels (number, channel axis) with the molar spectra; then a note that
// the residual map is the report sheet's block of weighted residuals,
// coloured where it stands (its numbers are written once), and the
// influence table.
#pragma once

#include <xlsxwriter.h>

#include <cstdint>
#include <string>

#include "report/figures.h"
#include "report/xlsx_formats.h"

namespace kvorn {

// Where the tables of a data sheet lie (0-based rows and columns).
struct DataSheetLayout {
  std::string sheet;                 // the sheet's name
  std::int32_t first_row = 2;        // the first value row of every table
  std::int32_t point_column = 0;     // point numbers
  std::int32_t point_axis_column = 0;  // the point axis (the point numbers when the task has no other)
  std::int32_t measured_column = 0;  // first of the drawn channels' measured values
  std::int32_t fitted_column = 0;
  std::int32_t residual_column = 0;
  std::int32_t distribution_column = 0;
  std::int32_t distribution_axis_column = -1;  // the distribution's own x axis; -1: the point axis
  std::int32_t channel_column = 0;       // channel numbers
  std::int32_t channel_axis_column = 0;  // the channel axis (the channel numbers when the task has no other)
  std::int32_t spectra_column = 0;       // first spectrum
  std::int32_t map_column = 0;           // the note on the residual map
  // First constant of the influence table (after the map), then the flag
  // limit above and below zero; -1 without influence.
  std::int32_t influence_column = -1;
  std::int32_t limit_column = -1;
};

// The positions of the tables of `figures` on a data sheet named `sheet`.
DataSheetLayout PlanDataSheet(const FitFigures& figures, const std::string& sheet);

// Colours rows first..last, columns first..last (0-based) of `worksheet`
// blue below zero, white at zero and red above, symmetric about zero with
// ends at -largest and largest (nothing when largest is not positive).
void ColourResiduals(lxw_worksheet* worksheet, std::int32_t first_row, std::int32_t first_column,
                     std::int32_t last_row, std::int32_t last_column, double largest, const std::string& target);

// Writes the tables into `worksheet` (of `workbook`) at the planned places,
// with number formats from the workbook's `formats`. Throws ReportError with
// `target` as its path when the library refuses a cell.
void WriteDataSheet(lxw_workbook* workbook, lxw_worksheet* worksheet, const FitFigures& figures,
                    const DataSheetLayout& layout, XlsxFormats& formats, const std::string& target);

}  // namespace kvorn
