// The charts of a fit, native to the workbook: scatter charts over the ranges
// of its data sheet (report/data_sheet.h), so that the user can restyle them
// or add series. A fit gets each chart its data can fill:
//   "Measured (markers) and fitted (lines)"  the drawn channels against the
//                                            point axis (two points or more);
//   "Weighted residuals"                      the drawn channels' residuals
//                                            against the point axis (two points or more);
//   "Species distribution"                    percent of the chosen component in
//                                            each species (two points or more);
//   "Molar spectra"                           the intensity factors of the fitted
//                                            (solid) and given (dashed) species
//                                            against the channel axis (two channels or more).
#pragma once

#include <xlsxwriter.h>

#include <string>
#include <vector>

#include "report/data_sheet.h"
#include "report/figures.h"

namespace kvorn {

// The titles of the charts a fit gets, in the order they are placed.
std::vector<std::string> ChartTitles(const FitFigures& figures);

// Adds the charts to `worksheet`, two side by side per band, each over the
// ranges of the data sheet laid out as `layout`. Throws ReportError with
// `target` as its path when the library refuses a chart.
void WriteCharts(lxw_workbook* workbook, lxw_worksheet* worksheet, const FitFigures& figures,
                 const DataSheetLayout& layout, const std::string& target);

}  // namespace kvorn
