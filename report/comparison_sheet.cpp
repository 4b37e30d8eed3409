/*
 * Lays out the model comparison on one worksheet from top to bottom. The figures of the models
 * fill a block of fixed rows; below it the constants, F-tests, notes and verdict vary in length,
 * so a running row number carries the position from one section to the next. Cells are written
 * through a ComparisonWriter, which turns 1-based positions into the library's 0-based ones and
 * turns a refused cell into a ReportError. VerdictLines and FTestNote only produce text, which
 * WriteComparisonSheet then sets as wrapped paragraphs.
 */
#include "report/comparison_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/sheet.h"
#include "report/xlsx_formats.h"

namespace kvorn {
namespace {

using Row = lxw_row_t;
using Col = lxw_col_t;

// Holds references to the formats and the target path, so both must outlive it. Its methods take
// 1-based rows and columns; a direct call to the library beside it must count from 0.
class ComparisonWriter {
 public:
  ComparisonWriter(lxw_worksheet* worksheet, XlsxFormats& formats, const std::string& target)
      : sheet_(worksheet), formats_(formats), target_(target) {}

  lxw_format* Format(bool bold, const std::string& code = {}, std::uint32_t colour = 0) {
    XlsxFormatKey key;
    key.bold = bold;
    key.number_format = code;
    key.font_colour = colour;
    return formats_.Get(key);
  }
  // 1-based row and column, as the sheet's layout is described.
  void Text(int row, int col, const std::string& text, lxw_format* format = nullptr) {
    if (!text.empty()) Check(worksheet_write_string(sheet_, Row(row - 1), Col(col - 1), text.c_str(), format));
  }
  // A number cell cannot hold NaN or an infinity, so these are written as words, without the
  // number format.
  void Number(int row, int col, double value, lxw_format* format) {
    if (!std::isfinite(value)) {
      Text(row, col, std::isnan(value) ? "NaN" : value > 0 ? "Inf" : "-Inf");
      return;
    }
    Check(worksheet_write_number(sheet_, Row(row - 1), Col(col - 1), value, format));
  }
  // A sentence over columns 1..last of a row, wrapped, the row as high as its lines.
  void Paragraph(int row, int last, const std::string& text, lxw_format* format, double width) {
    // The library refuses to merge a single cell, so `last` must be at least 2; the caller passes
    // 6 or more.
    Check(worksheet_merge_range(sheet_, Row(row - 1), 0, Row(row - 1), Col(last - 1), text.c_str(), format));
    // Spreadsheet programs do not fit a row's height to merged cells, so it is estimated: the
    // text's bytes plus a tenth for uneven line ends, over the width in characters. 200 bytes at
    // width 100 give 2.2, so 3 lines and 45 points. Characters of several bytes make the estimate
    // err on the high side.
    const double lines = std::max(1.0, std::ceil(1.1 * static_cast<double>(text.size()) / std::max(width, 1.0)));
    Check(worksheet_set_row(sheet_, Row(row - 1), 15.0 * lines, nullptr));
  }
  void Width(int col, double width) { Check(worksheet_set_column(sheet_, Col(col - 1), Col(col - 1), width, nullptr)); }
  void Check(lxw_error error) const {
    if (error != LXW_NO_ERROR)
      throw ReportError(target_, std::string("cannot write the Comparison sheet: ") + lxw_strerror(error));
  }
  lxw_worksheet* sheet() const { return sheet_; }

 private:
  lxw_worksheet* sheet_;
  XlsxFormats& formats_;
  const std::string& target_;
};

constexpr std::uint32_t kWarning = 0xC00000;

// An empty status counts as success. Models that are not usable are shown in the warning colour
// and get a paragraph below the F-tests.
bool Usable(const ModelFigures& m) { return m.status.empty() || m.status == "success"; }

std::string OutcomeText(const ModelFigures& m) {
  if (m.status == "failed") return "FAILED (see below)";
  if (m.status == "not converged") return "NOT CONVERGED";
  return "converged";
}

}  // namespace

std::vector<std::string> VerdictLines(const std::string& verdict) {
  // "prefer B.json: lower AICc (3.1, clear), F-test" gives "prefer B.json", "lower AICc (3.1,
  // clear)" and "F-test". A verdict without ": " comes back whole, as one line.
  std::vector<std::string> lines;
  const std::size_t colon = verdict.find(": ");
  if (colon == std::string::npos) return {verdict};
  lines.push_back(verdict.substr(0, colon));
  std::string reason;
  int depth = 0;
  const std::string rest = verdict.substr(colon + 2);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char ch = rest[i];
    // The nesting depth of parentheses; a comma inside them belongs to its reason.
    depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
    // The space must follow as well, so a comma within a number, as in "1,000", does not split.
    if (depth == 0 && ch == ',' && i + 1 < rest.size() && rest[i + 1] == ' ') {
      lines.push_back(reason);
      reason.clear();
      // Steps over the space, so that the next reason does not begin with it.
      ++i;
      continue;
    }
    reason += ch;
  }
  if (!reason.empty()) lines.push_back(reason);
  return lines;
}

std::string FTestNote(const ModelComparison& c, const NestedTest& t) {
  const std::string& small = c.models[t.smaller].name;
  const std::string& large = c.models[t.larger].name;
  // Tested before p, because the explanation for a negative F is the more telling one and its text
  // already mentions that p is 1. A NaN in F or p fails both tests and gives no note.
  if (t.f < 0.0)
    return "F < 0: " + large + " has a larger sum of squares than " + small +
           ", which it contains, so its fit did not reach the smaller model's minimum (check its outcome) and its "
           "extra parameters explain nothing here; p is 1";
  if (t.p >= 1.0)
    return "p = 1: the extra parameters of " + large + " do not lower the sum of squares of " + small;
  return "";
}

// Kept whole: the sheet top to bottom at the positions its header describes.
void WriteComparisonSheet(lxw_workbook* workbook, lxw_worksheet* worksheet, const ModelComparison& c,
                          XlsxFormats& formats, const std::string& target) {
  ComparisonWriter w(worksheet, formats, target);
  lxw_format* bold = w.Format(true);
  lxw_format* warning = w.Format(true, {}, kWarning);
  lxw_format* integer = w.Format(false, "0");
  lxw_format* sci = w.Format(false, "0.000E+00");
  lxw_format* criterion = w.Format(false, "0.0");
  w.Text(1, 1, "Model comparison", bold);
  // The labels go into rows 2 to 11 in this order, and the loop over the models below writes its
  // figures by row number; a new label needs both changed.
  const char* rows[] = {"task file",  "fitted parameters", "degrees of freedom", "sigma", "sum of squares",
                        "criterion",  "AIC",               "AICc",               "BIC",   "leave-one-out rms error"};
  for (int r = 0; r < 10; ++r) w.Text(r + 2, 1, rows[r], bold);
  double widest = 18.0;
  // One width for all model columns: the longest name plus 2, kept between 18 and 60. A name of 30
  // bytes gives 32.
  for (const ModelFigures& m : c.models) widest = std::max(widest, static_cast<double>(m.name.size()) + 2.0);
  widest = std::min(widest, 60.0);
  for (std::size_t k = 0; k < c.models.size(); ++k) {
    const ModelFigures& m = c.models[k];
    const int col = static_cast<int>(k) + 2;
    w.Text(1, col, OutcomeText(m), Usable(m) ? nullptr : warning);
    w.Text(2, col, m.name, Usable(m) ? bold : warning);
    w.Number(3, col, m.fitted, integer);
    w.Number(4, col, m.dof, integer);
    w.Number(5, col, m.sigma, sci);
    w.Number(6, col, m.ssr, sci);
    w.Number(7, col, m.criterion, sci);
    w.Number(8, col, m.aic, criterion);
    w.Number(9, col, m.aicc, criterion);
    w.Number(10, col, m.bic, criterion);
    w.Number(11, col, m.loo_rms, sci);
  }
  for (std::size_t k = 0; k < c.models.size(); ++k) w.Width(static_cast<int>(k) + 2, widest);
  w.Width(1, 26.0);

  // The refined constants, one row per constant of any model: "5.0115 ± 0.0714"
  // under each model that refines it.
  w.Text(12, 1, "Refined constants", bold);
  // The union of the models' constants in order of first appearance. A model that lacks one leaves
  // its cell empty.
  std::vector<std::string> names;
  for (const ModelFigures& m : c.models)
    for (const std::string& name : m.names)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  int row = 13;
  for (const std::string& name : names) {
    w.Text(row, 1, name);
    for (std::size_t k = 0; k < c.models.size(); ++k) {
      const ModelFigures& m = c.models[k];
      const auto at = std::find(m.names.begin(), m.names.end(), name);
      if (at == m.names.end()) continue;
      // log_beta and sd run parallel to names, so the position of the name finds both values.
      const auto t = static_cast<std::size_t>(at - m.names.begin());
      char shown[96];
      // Written as text, since one cell holds two numbers; the buffer's size bounds the length.
      std::snprintf(shown, sizeof shown, "%.4f ± %.4f", m.log_beta[t], m.sd[t]);
      w.Text(row, static_cast<int>(k) + 2, shown, Usable(m) ? nullptr : w.Format(false, {}, kWarning));
    }
    ++row;
  }

  // After the loop `row` is the first free row, so one row stays empty above the heading. With 3
  // constants in rows 13 to 15 the heading is in row 17, the column heads in 18 and the first test
  // in 19.
  w.Text(row + 1, 1, "F-tests of nested models", bold);
  const char* heads[] = {"smaller", "larger", "df1", "df2", "F", "p"};
  for (int h = 0; h < 6; ++h) w.Text(row + 2, h + 1, heads[h], bold);
  row += 3;
  std::vector<std::string> notes;
  for (const NestedTest& t : c.tests) {
    w.Text(row, 1, c.models[t.smaller].name);
    w.Text(row, 2, c.models[t.larger].name);
    w.Number(row, 3, t.df1, integer);
    w.Number(row, 4, t.df2, integer);
    w.Number(row, 5, t.f, w.Format(false, "0.00"));
    // With four decimals a p of 0.00003 would read 0.0000; below 1e-4 it is shown as 3.0E-05
    // instead.
    w.Number(row, 6, t.p, w.Format(false, t.p < 1e-4 ? "0.0E+00" : "0.0000"));
    // Notes are collected here and written after the loop, so that the rows of the table stay
    // together.
    if (const std::string note = FTestNote(c, t); !note.empty()) notes.push_back(note);
    ++row;
  }
  // Notes and the verdict's reasons wrap over the columns the page shows.
  const int last = static_cast<int>(std::max<std::size_t>(c.models.size() + 1, 6));
  const double width = 26.0 + static_cast<double>(last - 1) * widest;
  lxw_format* wrapped = workbook_add_format(workbook);
  lxw_format* wrapped_bold = workbook_add_format(workbook);
  if (wrapped == nullptr || wrapped_bold == nullptr)
    throw ReportError(target, "cannot add a cell format to the workbook: out of memory");
  for (lxw_format* f : {wrapped, wrapped_bold}) {
    format_set_text_wrap(f);
    format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  }
  format_set_bold(wrapped_bold);
  // Takes up a row of its own, so that what follows starts below it.
  if (c.tests.empty()) w.Text(row++, 1, "none: no model contains another");
  for (const std::string& note : notes) w.Paragraph(row++, last, note, wrapped, width);
  // What befell the models that failed or did not converge.
  for (const ModelFigures& m : c.models) {
    if (Usable(m)) continue;
    // A failed model without a recorded reason points to its sheet instead.
    const std::string what = m.status == "failed"
                                 ? m.name + " failed: " + (m.failure.empty() ? "see its sheet" : m.failure) +
                                       "; its figures are not an answer"
                                 : m.name + " did not converge: its constants are where the fit stopped, read them with care";
    w.Paragraph(row++, last, what, wrapped, width);
  }

  // The verdict, each reason on its own line.
  w.Text(row + 1, 1, "Verdict", bold);
  // Leaves one empty row above the heading and puts the first line of the verdict right under it.
  row += 2;
  bool first = true;
  for (const std::string& line : VerdictLines(c.verdict)) {
    // The preference is in bold, and the reasons below it are indented by three spaces.
    w.Paragraph(row++, last, first ? line : "   " + line, first ? wrapped_bold : wrapped, width);
    first = false;
  }

  // Printed on one landscape page.
  worksheet_set_landscape(worksheet);
  worksheet_set_paper(worksheet, 9);  // A4
  worksheet_set_margins(worksheet, 0.5, 0.5, 0.6, 0.6);
  worksheet_fit_to_pages(worksheet, 1, 1);
  // Set last, when `row` is past the final paragraph; `last` takes in every model column, so
  // nothing written above falls outside the printed area.
  w.Check(worksheet_print_area(worksheet, 0, 0, Row(row), Col(last - 1)));
}

}  // namespace kvorn
