/*
 * Lays out and fills the worksheet that holds a fit's tables. PlanDataSheet first assigns the
 * columns from the sizes of the figures, and WriteDataSheet then writes the same figures at those
 * places through a Writer, which turns library errors on cells into ReportError. Both must be
 * given the same FitFigures, because the plan records only where tables start and the writer takes
 * their widths from the figures again. ColourResiduals stands apart: it puts a colour scale on a
 * range of whatever worksheet the caller names.
 */
#include "report/data_sheet.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "report/sheet.h"

namespace kvorn {
namespace {

using Size = std::size_t;

// Writes cells to one worksheet and checks the result of each write. It owns nothing: the
// workbook, worksheet, formats and the target string are held by pointer or reference and must
// outlive it.
class Writer {
 public:
  Writer(lxw_workbook* workbook, lxw_worksheet* worksheet, XlsxFormats& formats, const std::string& target)
      : workbook_(workbook), worksheet_(worksheet), formats_(formats), target_(target) {
    // Bold text uses a format obtained from the shared `formats_`, while the header format is
    // added to the workbook directly, so each Writer adds one of its own.
    bold_ = Format("", true);
    header_ = workbook_add_format(workbook_);
    if (header_ == nullptr) throw ReportError(target_, "cannot add a cell format to the workbook: out of memory");
    format_set_bold(header_);
    format_set_align(header_, LXW_ALIGN_RIGHT);
    format_set_align(header_, LXW_ALIGN_VERTICAL_BOTTOM);
    format_set_text_wrap(header_);
  }

  // A column header: bold, right-aligned over its numbers, wrapped.
  void Header(std::int32_t row, std::int32_t column, const std::string& text) {
    Check(worksheet_write_string(worksheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                                 text.c_str(), header_),
          row, column);
  }

  lxw_format* Format(const std::string& code, bool bold = false) {
    XlsxFormatKey key;
    key.bold = bold;
    key.number_format = code;
    return formats_.Get(key);
  }

  void Text(std::int32_t row, std::int32_t column, const std::string& text, bool bold = false) {
    // Empty text leaves the cell unwritten, so callers can pass an optional name without testing
    // it.
    if (text.empty()) return;
    Check(worksheet_write_string(worksheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                                 text.c_str(), bold ? bold_ : nullptr),
          row, column);
  }

  // A number; a value that is not finite is written as its text.
  void Value(std::int32_t row, std::int32_t column, double value, lxw_format* format) {
    // A number cell in an xlsx file cannot hold NaN or infinity, so these go in as text, without
    // the number format.
    if (!std::isfinite(value)) {
      Text(row, column, std::isnan(value) ? "NaN" : value > 0 ? "Inf" : "-Inf");
      return;
    }
    Check(worksheet_write_number(worksheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column), value,
                                 format),
          row, column);
  }

  // A column of values from `first_row` down, formatted for its magnitudes.
  void Column(std::int32_t first_row, std::int32_t column, const std::vector<double>& values,
              const std::string& code = {}) {
    // The format is chosen once from all the values, so the whole column is displayed alike.
    lxw_format* format = Format(code.empty() ? NumberFormatFor(values) : code);
    for (Size i = 0; i < values.size(); ++i) Value(first_row + static_cast<std::int32_t>(i), column, values[i], format);
  }

  // Rows and columns are 0-based in the code but reported from 1, as a spreadsheet user counts
  // them: row 4, column 2 is named as row 5, column 3.
  void Check(lxw_error error, std::int32_t row, std::int32_t column) const {
    if (error != LXW_NO_ERROR)
      throw ReportError(target_, "cannot write the data sheet's cell (row " + std::to_string(row + 1) + ", column " +
                                     std::to_string(column + 1) + "): " + lxw_strerror(error));
  }

  lxw_worksheet* sheet() const { return worksheet_; }

 private:
  lxw_workbook* workbook_;
  lxw_worksheet* worksheet_;
  XlsxFormats& formats_;
  const std::string& target_;
  lxw_format* bold_ = nullptr;
  lxw_format* header_ = nullptr;
};

}  // namespace

void ColourResiduals(lxw_worksheet* worksheet, std::int32_t first_row, std::int32_t first_column,
                     std::int32_t last_row, std::int32_t last_column, double largest, const std::string& target) {
  // The negated comparison also turns away NaN. With a largest of zero the three points of the
  // scale would coincide.
  if (!(largest > 0.0) || last_row < first_row || last_column < first_column) return;
  lxw_conditional_format scale{};
  // Fixed numbers, rather than the lowest and highest cell, keep white at exactly zero: with a
  // largest of 2.5 the ends are -2.5 and 2.5 even when the cells only run from -1 to 2.5.
  scale.type = LXW_CONDITIONAL_3_COLOR_SCALE;
  scale.min_rule_type = LXW_CONDITIONAL_RULE_TYPE_NUMBER;
  scale.min_value = -largest;
  scale.min_color = 0x4575B4;
  scale.mid_rule_type = LXW_CONDITIONAL_RULE_TYPE_NUMBER;
  scale.mid_value = 0.0;
  scale.mid_color = 0xFFFFFF;
  scale.max_rule_type = LXW_CONDITIONAL_RULE_TYPE_NUMBER;
  scale.max_value = largest;
  scale.max_color = 0xD73027;
  const lxw_error error = worksheet_conditional_format_range(
      worksheet, static_cast<lxw_row_t>(first_row), static_cast<lxw_col_t>(first_column),
      static_cast<lxw_row_t>(last_row), static_cast<lxw_col_t>(last_column), &scale);
  if (error != LXW_NO_ERROR)
    throw ReportError(target, std::string("cannot colour the residual map: ") + lxw_strerror(error));
}

DataSheetLayout PlanDataSheet(const FitFigures& f, const std::string& sheet) {
  // The tables side by side, an empty column between two.
  DataSheetLayout d;
  d.sheet = sheet;
  // The next free column; each table placed moves it to the right.
  std::int32_t column = 0;
  d.point_column = column++;
  // When the axis is just the point number, both fields name the same column and WriteDataSheet
  // writes it once.
  d.point_axis_column = f.point_title == "point" ? d.point_column : column++;
  // The layout has no field for this column. WriteDataSheet finds it as point_axis_column + 1
  // under the same test on the runs, so the two places must change together.
  if (f.runs.size() > 1) ++column;  // the titration of each point
  // Skips one column, reserves `width` columns and returns the first. With `column` at 1 and three
  // channels, measured starts at 2, fitted at 6 and residuals at 10, leaving 5 and 9 empty.
  auto table = [&](std::size_t width) {
    const std::int32_t first = column + 1;
    column = first + static_cast<std::int32_t>(width);
    return first;
  };
  d.measured_column = table(f.channels.size());
  d.fitted_column = table(f.channels.size());
  d.residual_column = table(f.channels.size());
  // Stays -1 when the distribution has no axis of its own or no columns; WriteDataSheet tests for
  // that.
  if (!f.distribution_axis.empty() && !f.distribution.empty()) d.distribution_axis_column = table(1);
  d.distribution_column = table(f.distribution.size());
  d.channel_column = table(1);
  d.channel_axis_column = f.channel_title == "channel" ? d.channel_column : column++;
  // The spectra follow their channel axis directly, without an empty column, and one is left after
  // them.
  d.spectra_column = column;
  column += static_cast<std::int32_t>(f.spectra.size()) + 1;
  d.map_column = column;
  if (!f.influence.empty()) {
    // The note keeps its column and the next stays empty. With the map at 24 and two constants,
    // the influence takes 26 and 27 and the limits 28 and 29; the second limit column is implied
    // as limit_column + 1.
    d.influence_column = d.map_column + 2;
    d.limit_column = d.influence_column + static_cast<std::int32_t>(f.influence.size());
  }
  return d;
}

// Kept whole: the tables left to right in the order PlanDataSheet placed them.
void WriteDataSheet(lxw_workbook* workbook, lxw_worksheet* worksheet, const FitFigures& f,
                    const DataSheetLayout& d, XlsxFormats& formats, const std::string& target) {
  Writer w(workbook, worksheet, formats, target);
  const std::int32_t top = d.first_row;
  const auto n = static_cast<std::int32_t>(f.n);

  // The points.
  w.Text(0, d.point_column, "Points", true);
  w.Header(1, d.point_column, "point");
  std::vector<double> numbers;
  for (std::int32_t p = 0; p < n; ++p) numbers.push_back(p + 1);
  w.Column(top, d.point_column, numbers, "0");
  if (d.point_axis_column != d.point_column) {
    w.Header(1, d.point_axis_column, f.point_title);
    w.Column(top, d.point_axis_column, f.point_axis);
  }
  if (f.runs.size() > 1) {
    const std::int32_t column = d.point_axis_column + 1;
    w.Header(1, column, "titration");
    for (Size r = 0; r < f.runs.size(); ++r) {
      // `runs` holds the first point of each titration, and a run ends where the next begins.
      // Starts 0 and 12 with 20 points give points 0 to 11 and 12 to 19.
      const std::int32_t end = r + 1 < f.runs.size() ? f.runs[r + 1] : n;
      for (std::int32_t p = f.runs[r]; p < end; ++p) w.Text(top + p, column, f.run_names[r]);
    }
  }

  // The drawn channels and the distribution, one column each.
  auto block = [&](std::int32_t first, const char* title, const std::vector<FigureColumn>& columns) {
    // An absent table gets no title either, though the plan still gives it a position.
    if (columns.empty()) return;
    w.Text(0, first, title, true);
    for (Size i = 0; i < columns.size(); ++i) {
      const auto column = first + static_cast<std::int32_t>(i);
      w.Header(1, column, columns[i].header);
      w.Column(top, column, columns[i].values);
    }
  };
  block(d.measured_column, "Measured", f.measured);
  block(d.fitted_column, "Fitted", f.fitted);
  block(d.residual_column, "Residuals (weighted)", f.residuals);
  if (d.distribution_axis_column >= 0) {
    w.Header(1, d.distribution_axis_column, f.distribution_title);
    w.Column(top, d.distribution_axis_column, f.distribution_axis);
  }
  // The temporary title string lives until the call returns, which is long enough because block
  // only reads it.
  block(d.distribution_column, ("Percent of " + f.component_name).c_str(), f.distribution);

  // The channels and the spectra.
  const std::int32_t channel_column = d.channel_column;
  w.Text(0, channel_column, "Channels", true);
  w.Header(1, channel_column, "channel");
  std::vector<double> channels;
  for (std::int32_t c = 0; c < f.l; ++c) channels.push_back(c + 1);
  w.Column(top, channel_column, channels, "0");
  if (d.channel_axis_column != channel_column) {
    w.Header(1, d.channel_axis_column, f.channel_title);
    w.Column(top, d.channel_axis_column, f.channel_axis);
  }
  block(d.spectra_column, "Molar spectra", f.spectra);

  // The residual map is the report's own block, coloured there.
  const std::int32_t names = d.map_column;
  w.Text(0, names, "Residual map: the weighted residuals are coloured where the report sheet holds them "
                   "(block \"Weighted Discrepancies\"), blue below zero to red above", true);

  // The influence of each point, and the flag limit on either side of zero.
  if (d.influence_column >= 0) {
    block(d.influence_column, "Influence: shift of each constant without the point, in its sd", f.influence);
    w.Header(1, d.limit_column, "flag limit");
    w.Header(1, d.limit_column + 1, "flag limit (below)");
    // The limit is the same for all points but is repeated on each row, so both limit columns are
    // as long as the influence columns beside them.
    w.Column(top, d.limit_column, std::vector<double>(static_cast<Size>(n), f.influence_limit));
    w.Column(top, d.limit_column + 1, std::vector<double>(static_cast<Size>(n), -f.influence_limit));
  }

  // Widths, frozen headers, printing.
  worksheet_set_column(worksheet, 0, static_cast<lxw_col_t>(d.map_column - 2), 12, nullptr);
  for (std::int32_t first : {d.measured_column, d.fitted_column, d.residual_column, d.distribution_column,
                             d.channel_column, names})
    worksheet_set_column(worksheet, static_cast<lxw_col_t>(first - 1), static_cast<lxw_col_t>(first - 1), 3, nullptr);
  worksheet_set_row(worksheet, 1, 30, nullptr);  // two lines of header
  // The rows above the first value row stay in view when scrolling and are repeated on each
  // printed page, so both calls depend on `top`.
  worksheet_freeze_panes(worksheet, static_cast<lxw_row_t>(top), 0);
  worksheet_repeat_rows(worksheet, 0, static_cast<lxw_row_t>(top - 1));
  worksheet_set_landscape(worksheet);
  worksheet_set_paper(worksheet, 9);  // A4
  // Printed: the tables of the point charts, one page wide; the spectra,
  // the residual map and the influence print when a reader chooses them.
  const std::int32_t last_table = f.distribution.empty() ? d.residual_column + static_cast<std::int32_t>(f.residuals.size())
                                                         : d.distribution_column + static_cast<std::int32_t>(f.distribution.size());
  // The print area includes its last row and column, hence the two subtractions of 1.
  worksheet_print_area(worksheet, 0, 0, static_cast<lxw_row_t>(top + n - 1), static_cast<lxw_col_t>(last_table - 1));
  // A height of 0 lets the print run to as many pages as the rows need.
  worksheet_fit_to_pages(worksheet, 1, 0);
}

}  // namespace kvorn
