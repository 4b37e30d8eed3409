/*
 * Builds a worksheet that sums up finished fits: a heading, a table with one row per run, then a
 * detailed block for each run. SummaryWriter wraps the libxlsxwriter sheet, turns the library's
 * error codes into ReportError, and remembers text widths and wrapped sentences as cells are
 * written. The block writers take the row to start at and return the next free one, so the blocks
 * follow one another down the sheet. SetWidths has to run last, because column widths and row
 * heights depend on everything written before it.
 */
#include "report/summary_sheet.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "report/constant_text.h"
#include "report/sheet.h"

namespace kvorn {
namespace {

// Three significant digits for numbers quoted inside a sentence, so 0.012345 reads "0.0123" and
// 1e-10 reads "1e-10".
std::string Sci(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// Writes cells and keeps the widest text of each column, for the widths.
class SummaryWriter {
 public:
  // Creates the sheet and looks up or creates each format once, so that cells written later share
  // them. The workbook owns the sheet and the formats and frees them when it is closed, so the
  // writer must not be used after that.
  SummaryWriter(lxw_workbook* workbook, XlsxFormats& formats, const std::string& target)
      : workbook_(workbook), target_(target) {
    // The library returns null when the name is already in use in this workbook, so a second
    // Summary sheet ends in the error below. Sheets appear in the order in which they are added.
    sheet_ = workbook_add_worksheet(workbook, kSummarySheetName);
    if (sheet_ == nullptr) throw ReportError(target_, "cannot add the Summary sheet to the workbook");
    title_ = Format([](lxw_format* f) {
      format_set_bold(f);
      format_set_font_size(f, 14);
    });
    // The plain formats are the workbook's, shared with the other sheets.
    bold_ = formats.Get(BoldKey());
    header_ = Format([](lxw_format* f) {
      format_set_bold(f);
      format_set_bottom(f, LXW_BORDER_THIN);
    });
    log_ = formats.Get(NumberFormatKey("0.000"));
    sd_ = formats.Get(NumberFormatKey("0.0000"));
    sci_ = formats.Get(NumberFormatKey("0.000E+00"));
    int_ = formats.Get(NumberFormatKey("0"));
    note_ = Format([](lxw_format* f) {
      format_set_indent(f, 1);
      format_set_italic(f);
      format_set_text_wrap(f);
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    });
    answer_ = Format([](lxw_format* f) {
      format_set_bold(f);
      format_set_text_wrap(f);
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    });
    warning_ = Format([](lxw_format* f) {
      format_set_bold(f);
      format_set_font_color(f, 0xC00000);
      format_set_text_wrap(f);
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    });
    wrapped_ = Format([](lxw_format* f) {
      format_set_text_wrap(f);
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    });
    label_ = Format([](lxw_format* f) {
      format_set_bold(f);
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    });
    heading_ = Format([](lxw_format* f) {
      format_set_bold(f);
      format_set_font_size(f, 12);
      format_set_text_wrap(f);
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
    });
  }

  lxw_format* title() const { return title_; }
  lxw_format* bold() const { return bold_; }
  lxw_format* header() const { return header_; }
  lxw_format* log() const { return log_; }
  lxw_format* sd() const { return sd_; }
  lxw_format* sci() const { return sci_; }
  lxw_format* integer() const { return int_; }
  lxw_format* note() const { return note_; }
  // Bold for a usable result; bold, dark red otherwise, so that constants from a fit that did not
  // succeed stand out.
  lxw_format* answer(bool usable) const { return usable ? answer_ : warning_; }
  lxw_format* heading() const { return heading_; }
  // A row's title beside a sentence that may wrap onto several lines.
  lxw_format* label() const { return label_; }
  lxw_format* wrapped() const { return wrapped_; }

  // A text over columns first..last of one row, wrapped; the row is made
  // high enough for its lines when the widths are set.
  void Paragraph(int row, int first, int last, const std::string& text, lxw_format* format) {
    // Needs last > first: the library refuses to merge a single cell.
    Check(worksheet_merge_range(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(first),
                                static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(last), text.c_str(), format));
    // The column widths are not final yet, so the length is kept and SetWidths works out the row
    // height. The line height is in points, larger for the heading format because of its 12-point
    // font.
    paragraphs_.push_back({row, first, last, Utf8Chars(text), format == heading_ ? 17.0 : 15.0});
  }

  // A text in a cell; one that does not count for the column's width (a
  // sentence) is wrapped over the columns from `col` to the last of the
  // block, so that it prints within the page.
  void Text(int row, int col, const std::string& text, lxw_format* format = nullptr, bool counts = true) {
    // Sentences go to Paragraph and leave the column widths alone; without this one long note
    // would stretch its column to the cap. In column 0 the text is written to its single cell,
    // still without widening it, and from kLastColumn on there is no second column left to merge
    // with.
    if (!counts && col >= 1 && col < kLastColumn) {
      Paragraph(row, col, kLastColumn, text, format == nullptr ? wrapped_ : format);
      return;
    }
    Check(worksheet_write_string(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), text.c_str(),
                                 format));
    if (counts) Widen(col, text.size());
  }

  // A number, or its text when it is not finite; `shown` is its width as displayed.
  void Number(int row, int col, double v, lxw_format* format, const std::string& shown) {
    // A worksheet number cell cannot hold NaN or infinity, so such a value is written as text, in
    // the default format and with its own width.
    if (!std::isfinite(v)) {
      Text(row, col, Fixed(v, 0));
      return;
    }
    // The cell keeps the full value and the format rounds it for display, which is why the
    // displayed width has to be passed in separately.
    Check(worksheet_write_number(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v, format));
    Widen(col, shown.size());
  }
  void Log(int row, int col, double v) { Number(row, col, v, log_, Fixed(v, 3)); }
  void Sd(int row, int col, double v) { Number(row, col, v, sd_, Fixed(v, 4)); }
  // The fixed pattern stands for the width of a value with a minus sign and a two-digit exponent:
  // 10 characters, so the column becomes 12 wide after padding.
  void Sci(int row, int col, double v) { Number(row, col, v, sci_, "-0.000E+00"); }
  void Int(int row, int col, double v) { Number(row, col, v, int_, Fixed(v, 0)); }
  // A profile bound in log beta or K; a side the data do not bound says so.
  void ProfileBound(int row, int col, const ProfileSide& side, bool as_K) {
    // The bound is a decimal logarithm, so K is 10 to that power: a bound of 3 shows as 1.000E+03.
    // The found flag is tested first, so the bound of an open side is not shown.
    if (!side.found) Text(row, col, "no bound", note_);
    else if (as_K) Sci(row, col, std::pow(10.0, side.bound));
    else Log(row, col, side.bound);
  }

  void SetWidths() {
    // Columns come first, since the row heights below are computed from these final widths.
    // Columns without a counted text are absent here and keep the default width.
    std::map<int, double> shown;
    for (const auto& [col, chars] : widths_) {
      // Two units of padding, capped at 70: a widest text of 20 gives 22, one of 90 gives 70.
      const double width = std::min<double>(static_cast<double>(chars) + 2.0, 70.0);
      shown[col] = width;
      Check(worksheet_set_column(sheet_, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col), width, nullptr));
    }
    // Each wrapped sentence's row as high as its lines (a character takes
    // about 1.1 of a column's width units; 8.43 where no width is set).
    for (const Paragraph_& p : paragraphs_) {
      // Excel does not fit row heights to merged cells, so the height is estimated from the total
      // width of the merged columns.
      double width = 0.0;
      for (int c = p.first; c <= p.last; ++c) width += shown.count(c) > 0 ? shown[c] : 8.43;
      // With 200 characters over a width of 100, 1.1 * 200 / 100 = 2.2 rounds up to 3 lines, which
      // is 45 points at 15 per line. An empty text still gets one line, and the inner max keeps
      // the divisor at 1 or more.
      const double lines = std::max(1.0, std::ceil(1.1 * static_cast<double>(p.chars) / std::max(width, 1.0)));
      Check(worksheet_set_row(sheet_, static_cast<lxw_row_t>(p.row), p.line_height * lines, nullptr));
    }
    // Printed: landscape, every column on one page width, the header row
    // on every page.
    worksheet_set_landscape(sheet_);
    worksheet_set_paper(sheet_, 9);  // A4
    // Inches, in the order left, right, top, bottom.
    worksheet_set_margins(sheet_, 0.5, 0.5, 0.6, 0.6);
    // One page wide; the 0 leaves the number of pages downwards open, so a long sheet runs on
    // instead of shrinking to fit.
    worksheet_fit_to_pages(sheet_, 1, 0);
  }

 private:
  // Adds a new format to the workbook on each call and lets `setup` fill it in. Formats that other
  // sheets also use come from XlsxFormats instead.
  template <class F>
  lxw_format* Format(F setup) {
    lxw_format* f = workbook_add_format(workbook_);
    if (f == nullptr) throw ReportError(target_, "cannot add a cell format to the workbook: out of memory");
    setup(f);
    return f;
  }
  // Turns a library error code into an exception that names the target, so a failed write stops
  // the sheet at once.
  void Check(lxw_error error) {
    if (error != LXW_NO_ERROR) throw ReportError(target_, std::string("cannot write the Summary sheet: ") + lxw_strerror(error));
  }
  // Keeps the maximum per column; a column seen for the first time starts at 0.
  void Widen(int col, std::size_t chars) {
    std::size_t& w = widths_[col];
    w = std::max(w, chars);
  }

  lxw_workbook* workbook_;
  std::string target_;
  lxw_worksheet* sheet_ = nullptr;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives code
  // points: "log β" has 6 bytes but counts as 5, so Greek letters and ± do not inflate the
  // estimated line count.
  static std::size_t Utf8Chars(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char ch : text) count += (ch & 0xC0) != 0x80 ? 1 : 0;
    return count;
  }

  // The last column a wrapped sentence spans.
  static constexpr int kLastColumn = 10;
  // A merged sentence waiting for its row height: its row, its first and last column (both
  // included), its length in characters and the height of one line in points.
  struct Paragraph_ {
    int row, first, last;
    std::size_t chars;
    double line_height;
  };

  lxw_format *title_, *bold_, *header_, *log_, *sd_, *sci_, *int_, *note_;
  lxw_format *answer_, *warning_, *wrapped_, *heading_, *label_;
  std::vector<Paragraph_> paragraphs_;
  // Widest counted text of each column, before padding.
  std::map<int, std::size_t> widths_;
};

// A cross-validation shows its kind here, and its termination code is not read.
std::string ShortTermination(const FitResults& r) {
  return r.cross ? "cross-validation" : TerminationName(TerminationOf(r.outcome.term));
}

// The electrodes of potentiometric titrations: E0 (fitted with its sd, or
// given), the slope and the emf block's own sigma. Returns the next free row.
int WriteEmfBlock(SummaryWriter& w, int row, const EmfResults& e) {
  // The label and the column headers share one row; the last header's row++ moves on to the first
  // electrode.
  w.Text(row, 0, "Electrodes (emf)", w.label());
  w.Text(row, 1, "titration", w.header());
  w.Text(row, 2, "component", w.header());
  w.Text(row, 3, "E0 / " + e.unit, w.header());
  w.Text(row, 4, "sd(E0)", w.header());
  w.Text(row++, 5, "slope / " + e.unit, w.header());
  for (std::size_t t = 0; t < e.titrations.size(); ++t, ++row) {
    const EmfTitrationResult& x = e.titrations[t];
    // An unnamed titration is numbered from 1, so index 0 reads "titration 1".
    w.Text(row, 1, x.name.empty() ? "titration " + std::to_string(x.task_titration + 1) : x.name);
    w.Text(row, 2, x.component);
    w.Log(row, 3, x.E0);
    if (x.refined)
      w.Sd(row, 4, x.E0_sd);
    else
      w.Text(row, 4, "given");
    w.Log(row, 5, x.slope);
  }
  // The row advances with the note below, so the label, the value and the note stay on one line.
  w.Text(row, 0, "Sigma of the emf", w.label());
  w.Log(row, 1, e.sigma);
  w.Text(row++, 2,
         "the standard deviation of an emf reading of weight 1, with the weights 1 / (sigma_E^2 + (dE/dv)^2 sigma_v^2); "
         "near 1 when sigma_E and sigma_v describe the data (" + std::to_string(e.dof) + " degrees of freedom)",
         w.note(), false);
  return row;
}

// The uncertainty analysis of a fit below its block: determinability with
// its thresholds, how the profile intervals were found and which sides have
// no bound, the bootstrap's replicates and correlation, and each point's
// influence on each constant. Returns the next free row.
int WriteUncertaintyBlock(SummaryWriter& w, int row, const FitUncertainty& u) {
  // Falls back to the zero-based index when there is no name for a parameter, so a short name list
  // is not read past its end.
  const auto name = [&](std::size_t t) { return t < u.names.size() ? u.names[t] : "parameter " + std::to_string(t); };
  const Determinability& d = u.determinability;
  w.Text(row, 0, "Determinability", w.label());
  w.Text(row++, 1,
         "a combination is not determined when its singular value is at most " + Sci(d.relative_tolerance) +
             " times the largest, or its standard deviation exceeds " + Sci(d.sd_limit) + " log units",
         w.note(), false);
  for (const std::string& line : d.Lines()) w.Text(row++, 1, line, nullptr, false);

  // The profile, bootstrap and influence parts are each optional and independent; one that was not
  // computed takes up no rows.
  if (u.profile) {
    const ProfileResult& p = *u.profile;
    w.Text(row, 0, "Profile intervals", w.label());
    w.Text(row++, 1,
           Fixed(100.0 * p.level, 0) + " %, F-based: each constant held while the others are refitted, until the "
           "criterion rises above " + Sci(p.threshold) + " = minimum x (1 + F(level; 1, " + std::to_string(p.dof) +
           ") / " + std::to_string(p.dof) + ")",
           w.note(), false);
    // Lists just the sides without a bound, lower before upper; the bounds that were found stand
    // in the model table of the run's block.
    for (const ProfileInterval& iv : p.intervals)
      for (const ProfileSide* side : {&iv.lower, &iv.upper})
        if (!side->found)
          w.Text(row++, 1,
                 name(static_cast<std::size_t>(iv.parameter)) + ": no " + (side == &iv.lower ? "lower" : "upper") +
                     " bound (" + side->note + ")",
                 nullptr, false);
  }

  if (u.bootstrap) {
    const BootstrapResult& b = *u.bootstrap;
    w.Text(row, 0, "Bootstrap", w.label());
    w.Text(row++, 1,
           std::string(b.kind == 1 ? "residual bootstrap" : "Monte Carlo draws from sigma") + ", " +
               std::to_string(b.replicates) + " replicates, seed " + std::to_string(b.seed) + ", " +
               std::to_string(b.failed) + " failed; " + Fixed(100.0 * b.level, 0) +
               " % percentile intervals beside the constants above",
           w.note(), false);
    const std::size_t sv = b.mean.size();
    // A single constant has no correlation worth showing, and the size check keeps the a * sv + c
    // indexing below inside the matrix.
    if (sv > 1 && b.correlation.size() == sv * sv) {
      w.Text(row, 1, "Correlation across replicates", w.header());
      for (std::size_t c = 0; c < sv; ++c) w.Text(row, 2 + static_cast<int>(c), name(c), w.header());
      ++row;
      for (std::size_t a = 0; a < sv; ++a, ++row) {
        w.Text(row, 1, name(a));
        // The matrix is symmetric, so the lower triangle with its diagonal is enough. For sv = 3
        // the last row, a = 2, reads elements 6, 7 and 8.
        for (std::size_t c = 0; c <= a; ++c) w.Sd(row, 2 + static_cast<int>(c), b.correlation[a * sv + c]);
      }
    }
  }

  if (u.influence) {
    const PointInfluence& in = *u.influence;
    const auto sv = static_cast<std::size_t>(in.sv);
    // Flagged points joined by commas and numbered from 1 like the Point column below: flags at
    // indices 0 and 4 read "1, 5".
    std::string flagged;
    for (std::size_t p = 0; p < in.flagged.size(); ++p)
      if (in.flagged[p]) flagged += (flagged.empty() ? "" : ", ") + std::to_string(p + 1);
    w.Text(row, 0, "Influence", w.label());
    w.Text(row++, 1,
           "shift of each constant when the point is left out, in units of its sd; points beyond " +
               Fixed(in.limit, 3) + " are flagged: " + (flagged.empty() ? std::string("none") : flagged),
           w.note(), false);
    w.Text(row, 1, "Point", w.header());
    for (std::size_t t = 0; t < sv; ++t) w.Text(row, 2 + static_cast<int>(t), name(t), w.header());
    w.Text(row++, 2 + static_cast<int>(sv), "Flagged", w.header());
    for (std::int32_t p = 0; p < in.n; ++p, ++row) {
      const auto at = static_cast<std::size_t>(p);
      w.Int(row, 1, p + 1);
      // The influences are stored point by point with sv values each, so with sv = 3 the shift of
      // constant 1 for point index 2 is element 7. The array must hold n * sv values; the flags,
      // by contrast, are checked for length before use.
      for (std::size_t t = 0; t < sv; ++t) w.Sd(row, 2 + static_cast<int>(t), in.influence[at * sv + t]);
      if (at < in.flagged.size() && in.flagged[at]) w.Text(row, 2 + static_cast<int>(sv), "yes");
    }
    w.Text(row, 0, "Prediction error", w.label());
    w.Sci(row, 1, in.prediction_rms);
    w.Text(row++, 2, "root mean square of the held-out residuals", w.note(), false);
  }
  // Analyses that failed are listed with their reasons, so a missing part above is explained.
  for (const std::string& failure : u.failures) {
    w.Text(row, 0, "Not available", w.label());
    w.Text(row++, 1, failure, nullptr, false);
  }
  return row;
}

// The decimals that show two significant digits of a standard deviation
// (4 when it is not a positive number).
int DecimalsOf(double sd) {
  // For 0.0046 the logarithm is about -2.34, its floor -3, so 4 decimals; for 0.12 it is 2. From
  // 10 upwards the result is held at 0 decimals, and a tiny sd stops at 8.
  return std::isfinite(sd) && sd > 0.0 ? std::clamp(1 - static_cast<int>(std::floor(std::log10(sd))), 0, 8) : 4;
}

// A value and its standard deviation to the digits the sd gives: "4.1929 ± 0.0046".
std::string ValueWithSd(double value, double sd) {
  const int decimals = DecimalsOf(sd);
  return Fixed(value, decimals) + " ± " + Fixed(sd, decimals);
}

std::string Interval(double low, double high, int decimals) { return Fixed(low, decimals) + " to " + Fixed(high, decimals); }

// The answer at the head of a run's block: the outcome in one line, then
// each refined constant as log β ± sd with its 95 % interval and as K with
// its unit and interval (a stepwise parameter with the overall constant
// below it). Returns the next free row.
int WriteAnswer(SummaryWriter& w, int row, const FitResults& r) {
  // Any other status still shows the constants, but the outcome line and the values are set in the
  // warning format.
  const bool usable = r.outcome.status == "success";
  w.Text(row, 0, "Outcome", w.label());
  w.Text(row++, 1, OutcomeLine(r), w.answer(usable), false);
  if (r.refined.empty()) return row;
  const char* headers[] = {"Refined constant", "Quantity", "Value ± sd", "95 % interval", "K", "Unit of K",
                           "K 95 % interval"};
  for (int c = 0; c < 7; ++c) w.Text(row, c, headers[c], w.header());
  ++row;
  for (const ShownConstant& c : ShownConstants(r)) {
    // The sd sets the decimals of the interval as well, so its ends carry the same digits as the
    // value beside it.
    const int decimals = DecimalsOf(c.sd);
    w.Text(row, 0, c.label);
    w.Text(row, 1, c.stepwise ? "stepwise log K (from " + c.from + ")" : c.quantity);
    w.Text(row, 2, ValueWithSd(c.log_value, c.sd), w.answer(usable));
    w.Text(row, 3, Interval(c.low95, c.high95, decimals));
    w.Sci(row, 4, c.K);
    w.Text(row, 5, c.unit.empty() ? "none" : c.unit);
    w.Text(row, 6, Magnitude(c.K_low95) + " to " + Magnitude(c.K_high95));
    ++row;
    // The overall constant takes a second row under the stepwise one, with K computed from its
    // logarithm and the interval columns left empty.
    if (c.has_overall) {
      w.Text(row, 1, "overall log β");
      w.Text(row, 2, ValueWithSd(c.overall_log_beta, c.overall_sd));
      w.Sci(row, 4, std::pow(10.0, c.overall_log_beta));
      w.Text(row, 5, c.overall_unit.empty() ? "none" : c.overall_unit);
      ++row;
    }
  }
  return row;
}

// One block: the run in detail. Returns the next free row.
// Kept whole: one run's block of the Summary, row after row as the sheet shows it.
int WriteRunBlock(SummaryWriter& w, int row, const SummaryRun& run, bool with_description) {
  // The results pointer is dereferenced unchecked, so each run must carry results.
  const FitResults& r = *run.results;
  w.Text(row++, 0, run.sheet + (r.cross ? ": leave-one-out cross-validation" : ": fit"), w.bold());
  if (with_description && !r.labels.description.empty())
    w.Paragraph(row++, 0, 10, r.labels.description, w.wrapped());
  // The added 1 leaves a blank row between the answer and the model table.
  row = WriteAnswer(w, row, r) + 1;

  // The model: every species with its stoichiometry and constant.
  const char* headers[] = {"Species",    "Made of",     "log β",        "Refined", "sd(log β)", "95 % low",
                           "95 % high",  "K (β)",       "sd(K)",        "K 95 % low", "K 95 % high"};
  // The eleven headers fill columns 0 to 10; column 10 is also where wrapped sentences end, so the
  // two belong together when columns are added.
  for (int c = 0; c < 11; ++c) w.Text(row, c, headers[c], w.header());
  const FitUncertainty* u = r.uncertainty ? &*r.uncertainty : nullptr;
  const ProfileResult* profile = u && u->profile ? &*u->profile : nullptr;
  const BootstrapResult* bootstrap = u && u->bootstrap ? &*u->bootstrap : nullptr;
  // Beside the asymptotic interval: the profile and bootstrap intervals.
  const int profile_column = 11, bootstrap_column = profile ? 15 : 11;
  // The profile takes four columns, 11 to 14: both bounds as logarithms, then both as K. The
  // bootstrap pair therefore starts at 15 beside a profile and at 11 without one.
  if (profile) {
    const std::string level = Fixed(100.0 * profile->level, 0) + " % ";
    const std::string names[] = {"profile " + level + "low", "profile " + level + "high",
                                 "K profile " + level + "low", "K profile " + level + "high"};
    for (int c = 0; c < 4; ++c) w.Text(row, profile_column + c, names[c], w.header());
  }
  if (bootstrap) {
    const std::string level = Fixed(100.0 * bootstrap->level, 0) + " % ";
    w.Text(row, bootstrap_column, "bootstrap " + level + "low", w.header());
    w.Text(row, bootstrap_column + 1, "bootstrap " + level + "high", w.header());
  }
  ++row;
  for (std::int32_t j = 0; j < r.s; ++j) {
    const std::string formula = r.SpeciesFormula(j);
    const std::size_t open = formula.rfind(" (");
    w.Text(row, 0, r.SpeciesName(j));
    // Takes the text between the last " (" and the final character, which is expected to be the
    // closing parenthesis: "ML (M + L)" has 10 characters with the match at 2, so 5 characters
    // from position 4 give "M + L". Without a match the whole formula is shown.
    w.Text(row, 1, open == std::string::npos ? formula : formula.substr(open + 2, formula.size() - open - 3));
    w.Log(row, 2, r.log_beta[static_cast<std::size_t>(j)]);
    const auto refined = std::find_if(r.refined.begin(), r.refined.end(),
                                      [j](const RefinedResult& c) { return c.species == j; });
    // Looked up apart from the results above: a species can be listed as refined and yet have no
    // result entry, and it then shows "refined" with K alone.
    const bool listed =
        std::find(r.refined_species.begin(), r.refined_species.end(), j) != r.refined_species.end();
    w.Text(row, 3, listed ? "refined" : "given");
    if (refined != r.refined.end()) {
      w.Sd(row, 4, refined->sd);
      w.Log(row, 5, refined->low95);
      w.Log(row, 6, refined->high95);
      w.Sci(row, 7, refined->K);
      w.Sci(row, 8, refined->K_sd);
      w.Sci(row, 9, refined->K_low95);
      w.Sci(row, 10, refined->K_high95);
      // The position among the refined results, not the species index, selects the profile and
      // bootstrap intervals, so these must be in the same order as r.refined. The size checks
      // leave the cells empty when an analysis returned fewer entries.
      const auto t = static_cast<std::size_t>(refined - r.refined.begin());
      if (profile && t < profile->intervals.size()) {
        const ProfileInterval& iv = profile->intervals[t];
        int c = profile_column;
        for (const ProfileSide* side : {&iv.lower, &iv.upper}) w.ProfileBound(row, c++, *side, false);
        for (const ProfileSide* side : {&iv.lower, &iv.upper}) w.ProfileBound(row, c++, *side, true);
      }
      if (bootstrap && t < bootstrap->lower.size()) {
        w.Log(row, bootstrap_column, bootstrap->lower[t]);
        w.Log(row, bootstrap_column + 1, bootstrap->upper[t]);
      }
    } else {
      // No sd or interval exists here, so just K is filled in, as 10 to the power of log β.
      w.Sci(row, 7, std::pow(10.0, r.log_beta[static_cast<std::size_t>(j)]));
    }
    ++row;
  }

  // Writes one labelled row and then advances. The callback receives the row number and must stay
  // on that row, since a single row is added whatever it writes.
  auto pair = [&](const char* label, auto write) {
    w.Text(row, 0, label, w.label());
    write(row);
    ++row;
  };
  if (r.statistics) {
    const FitStatisticsResult& s = *r.statistics;
    pair("Criterion", [&](int at) {
      w.Sci(at, 1, r.outcome.criterion);
      w.Text(at, 2, CriterionInWords(r), w.note(), false);
    });
    pair("Sigma", [&](int at) {
      w.Sci(at, 1, s.sigma);
      w.Text(at, 2, SigmaInWords(r), w.note(), false);
    });
    pair("Degrees of freedom", [&](int at) {
      w.Int(at, 1, s.df);
      w.Text(at, 2, "(points - species with fitted intensity factors) x channels - refined constants", w.note(),
             false);
    });
  } else if (r.cross_validation) {
    // Without fit statistics a cross-validation shows its variance in place of criterion, sigma
    // and degrees of freedom.
    pair("Variance", [&](int at) {
      w.Sci(at, 1, r.cross_validation->variance);
      w.Text(at, 2, "sum of the squared held-out residuals over the degrees of freedom", w.note(), false);
    });
  }
  pair("Points", [&](int at) { w.Int(at, 1, r.n); });
  pair("Channels", [&](int at) { w.Int(at, 1, r.l); });
  if (!r.cross) {
    pair("Iterations", [&](int at) {
      // A negative count means that the number of iterations is unknown.
      if (r.outcome.iterations >= 0) w.Int(at, 1, r.outcome.iterations);
      else w.Text(at, 1, "not known");
    });
    pair("Termination", [&](int at) { w.Text(at, 1, TerminationInWords(r), nullptr, false); });
    if (!r.outcome.termination.empty())
      pair("Optimiser's message", [&](int at) { w.Text(at, 1, r.outcome.termination, w.note(), false); });
  }
  // The optional blocks follow directly, each starting at the row the one before returned.
  if (r.emf) row = WriteEmfBlock(w, row, *r.emf);
  if (u) row = WriteUncertaintyBlock(w, row, *u);
  // One blank row before the next run's block.
  return row + 1;
}

}  // namespace

// A cross-validation consists of many fits, so it gets a fixed sentence; for a single fit the
// overload that takes the termination value supplies the words.
std::string TerminationInWords(const FitResults& r) {
  if (r.cross) return "leave-one-out cross-validation: one fit per point left out";
  return kvorn::TerminationInWords(TerminationOf(r.outcome.term));
}

// A metric of 0 selects the least-squares wording; any other value is quoted as the percentage of
// outliers, so 5 reads "allowing 5 %".
std::string CriterionInWords(const FitResults& r) {
  if (r.metric == 0)
    return "least squares in Huber's form, the value the fit minimised: the weighted sum of squared residuals "
           "over twice the scale, plus the degrees of freedom times the scale (the sigma below); no measurement "
           "down-weighted";
  return "Huber's robust criterion at the fitted scale, the value the fit minimised, allowing " +
         std::to_string(r.metric) + " % of the measurements to be outliers";
}

// Joins the refined constants with semicolons at three fixed decimals, as in "ML: 4.193 ± 0.005;
// ML2: 7.310 ± 0.012". Empty when nothing was refined.
std::string ConstantsInWords(const FitResults& r) {
  std::string out;
  for (const RefinedResult& c : r.refined) {
    if (!out.empty()) out += "; ";
    out += r.SpeciesName(c.species) + ": " + Fixed(c.log_beta, 3) + " ± " + Fixed(c.sd, 3);
  }
  return out;
}

void WriteSummarySheet(lxw_workbook* workbook, std::span<const SummaryRun> runs, XlsxFormats& formats,
                       const std::string& target) {
  // Adds the sheet to the workbook at once, even when there are no runs; the heading and the table
  // headers are then still written.
  SummaryWriter w(workbook, formats, target);
  int row = 0;
  // The task's description heads the sheet when every run shares it; else
  // each run's block begins with its own.
  const std::string& description = runs.empty() ? std::string() : runs.front().results->labels.description;
  // A single run with a description counts as shared, so its text heads the sheet and is not
  // repeated in its block. An empty first description, or one that differs between runs, gives the
  // general title instead.
  const bool shared = !description.empty() && std::all_of(runs.begin(), runs.end(), [&](const SummaryRun& run) {
    return run.results->labels.description == description;
  });
  if (shared)
    w.Paragraph(row++, 0, 10, description, w.heading());
  else
    w.Text(row++, 0, "Summary of the runs in this workbook", w.title(), false);
  const char* headers[] = {"Sheet", "Outcome", "Termination", "Criterion", "Sigma", "log β ± sd"};
  for (int c = 0; c < 6; ++c) w.Text(row, c, headers[c], w.header());
  ++row;
  // One overview row per run. A cross-validation has no sigma, so its variance goes into that
  // column with the word "variance" beside it under Criterion; with neither kind of result both
  // cells stay empty.
  for (const SummaryRun& run : runs) {
    const FitResults& r = *run.results;
    w.Text(row, 0, run.sheet);
    w.Text(row, 1, r.outcome.status);
    w.Text(row, 2, ShortTermination(r));
    if (r.statistics) {
      w.Sci(row, 3, r.outcome.criterion);
      w.Sci(row, 4, r.statistics->sigma);
    } else if (r.cross_validation) {
      w.Text(row, 3, "variance");
      w.Sci(row, 4, r.cross_validation->variance);
    }
    // The last column: a long text may run on into the empty cells beside it.
    w.Text(row, 5, r.cross ? "(cross-validation: see its sheet)" : ConstantsInWords(r), nullptr, false);
    ++row;
  }
  row += 1;
  // Passing !shared keeps a description from appearing both at the head of the sheet and in the
  // block.
  for (const SummaryRun& run : runs) row = WriteRunBlock(w, row, run, !shared);
  w.SetWidths();
}

}  // namespace kvorn
