/*
 * Builds the scatter charts of a fit over cell ranges of the data sheet, so the data must stand
 * where the DataSheetLayout says. Three predicates on the figures decide which charts exist;
 * ChartTitles and WriteCharts both ask them, which keeps the list of titles in step with the
 * sheet. WriteCharts makes each chart through one ChartBuilder: New starts it, Series adds ranges,
 * Markers or Line styles them, and Finish hides surplus legend entries. The builder counts the
 * series of one chart at a time, so a chart must be finished before the next New. The charts are
 * then placed in a grid two wide.
 */
#include "report/charts.h"

#include <cstdint>

#include "report/sheet.h"

namespace kvorn {
namespace {

using Size = std::size_t;

// Colours that stay apart for colour-blind readers (Okabe and Ito).
constexpr lxw_color_t kPalette[] = {0x0072B2, 0xD55E00, 0x009E73, 0xCC79A7, 0xE69F00, 0x56B4E9, 0x000000, 0x999999};

// The colour of a drawn channel, or of a species: a species has the same
// colour in the distribution and the spectra.
lxw_color_t Colour(Size i) { return kPalette[i % (sizeof kPalette / sizeof kPalette[0])]; }
// The influence chart's flag limit: a dark grey no series takes.
constexpr lxw_color_t kLimitColour = 0x595959;

// ChartTitles and WriteCharts share these constants. The distribution title gets a suffix with the
// component's name, which both functions put together themselves, so a change to that suffix must
// be made in both.
const char* const kMeasuredTitle = "Measured (markers) and fitted (lines)";
const char* const kResidualTitle = "Weighted residuals (fitted - measured)";
const char* const kDistributionTitle = "Species distribution";
const char* const kInfluenceTitle = "Influence of each point (leave-one-out shift in sd)";

// Guards the measured, residual and distribution charts together: a single point gives no line and
// no spread along the axis.
bool PointCharts(const FitFigures& f) { return f.n >= 2; }
bool SpectraChart(const FitFigures& f) { return f.l >= 2 && !f.spectra.empty(); }
// Does not ask for two points, unlike PointCharts: the presence of influence columns alone
// decides.
bool InfluenceChart(const FitFigures& f) { return !f.influence.empty(); }

// Carries what the charts have in common and the legend bookkeeping of the chart being built. It
// keeps references to the layout and the target path, so both must outlive it.
class ChartBuilder {
 public:
  ChartBuilder(lxw_workbook* workbook, const DataSheetLayout& layout, const std::string& target)
      : workbook_(workbook), d_(layout), target_(target) {}

  // Returns a chart that the workbook owns; nothing here frees it. Calling New also drops the
  // legend record of the chart before, so that chart's Finish must have run already.
  lxw_chart* New(const std::string& title, const std::string& x_title, const std::string& y_title) {
    lxw_chart* chart = workbook_add_chart(workbook_, LXW_CHART_SCATTER);
    if (chart == nullptr) throw ReportError(target_, "cannot add a chart to the workbook: out of memory");
    chart_title_set_name(chart, title.c_str());
    lxw_chart_font title_font{};
    title_font.size = 12;
    title_font.bold = LXW_TRUE;
    chart_title_set_name_font(chart, &title_font);
    chart_axis_set_name(chart->x_axis, x_title.c_str());
    chart_axis_set_name(chart->y_axis, y_title.c_str());
    lxw_chart_font axis_font{};
    axis_font.size = 10;
    axis_font.bold = LXW_FALSE;
    chart_axis_set_name_font(chart->x_axis, &axis_font);
    chart_axis_set_name_font(chart->y_axis, &axis_font);
    // Residuals and influences go below zero. With the labels at the low end they stand under the
    // plot rather than along the zero line, among the markers.
    chart_axis_set_label_position(chart->x_axis, LXW_CHART_AXIS_LABEL_POSITION_LOW);
    chart_axis_major_gridlines_set_visible(chart->y_axis, LXW_TRUE);
    chart_legend_set_position(chart, LXW_CHART_LEGEND_BOTTOM);
    // Legend entries are hidden by their index within one chart, so both the list and the count
    // start again here.
    hidden_.clear();
    count_ = 0;
    return chart;
  }

  // A series of `values_column` against `x_column`, rows first..last of the
  // tables (0-based within the table), named by the column's header cell.
  lxw_chart_series* Series(lxw_chart* chart, std::int32_t x_column, std::int32_t values_column, std::int32_t first,
                           std::int32_t last, bool in_legend) {
    // The series starts without ranges; they are set below from row and column numbers, which
    // spares building and quoting a formula with the sheet's name.
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    if (series == nullptr) throw ReportError(target_, "cannot add a chart series: out of memory");
    // The sheet row of table row 0. With first_row 5, a run of first 2 to last 4 covers the
    // 0-based sheet rows 7 to 9.
    const auto top = static_cast<lxw_row_t>(d_.first_row);
    chart_series_set_categories(series, d_.sheet.c_str(), top + static_cast<lxw_row_t>(first),
                                static_cast<lxw_col_t>(x_column), top + static_cast<lxw_row_t>(last),
                                static_cast<lxw_col_t>(x_column));
    chart_series_set_values(series, d_.sheet.c_str(), top + static_cast<lxw_row_t>(first),
                            static_cast<lxw_col_t>(values_column), top + static_cast<lxw_row_t>(last),
                            static_cast<lxw_col_t>(values_column));
    // The name is a reference to the header cell, in the row just above the data, so first_row
    // must be at least 1.
    chart_series_set_name_range(series, d_.sheet.c_str(), static_cast<lxw_row_t>(d_.first_row - 1),
                                static_cast<lxw_col_t>(values_column));
    // Records the index before the count moves on: the first series of a chart is number 0.
    if (!in_legend) hidden_.push_back(count_);
    ++count_;
    return series;
  }

  // Sets no line: a series of a plain scatter chart is drawn as loose markers unless it is given
  // one.
  static void Markers(lxw_chart_series* series, lxw_color_t colour, uint8_t size = 5) {
    chart_series_set_marker_type(series, LXW_CHART_MARKER_CIRCLE);
    chart_series_set_marker_size(series, size);
    lxw_chart_fill fill{};
    fill.color = colour;
    chart_series_set_marker_fill(series, &fill);
    lxw_chart_line edge{};
    edge.color = colour;
    chart_series_set_marker_line(series, &edge);
  }

  // The marker type is set in both cases, as a scatter series would otherwise show its default
  // markers along the line. Markers on a line are smaller (3) than those of a series of markers
  // alone (5).
  static void Line(lxw_chart_series* series, lxw_color_t colour, bool dashed = false, bool markers = false) {
    lxw_chart_line line{};
    line.color = colour;
    line.width = 1.75;
    line.dash_type = dashed ? LXW_CHART_LINE_DASH_DASH : LXW_CHART_LINE_DASH_SOLID;
    chart_series_set_line(series, &line);
    if (markers)
      Markers(series, colour, 3);
    else
      chart_series_set_marker_type(series, LXW_CHART_MARKER_NONE);
  }

  // Call it once all series of the chart are added and before the next New, as it reads the list
  // that New clears. With nothing to hide the legend stays as it is.
  void Finish(lxw_chart* chart) {
    if (hidden_.empty()) return;
    std::vector<int16_t> list(hidden_.begin(), hidden_.end());
    // The library reads the array up to a -1, so the list must end with one. For two channels over
    // two titrations the fit chart has series 0 to 5, and the list is 1, 2, 4, 5, -1.
    list.push_back(-1);
    if (const lxw_error error = chart_legend_delete_series(chart, list.data()); error != LXW_NO_ERROR)
      throw ReportError(target_, std::string("cannot hide a legend entry: ") + lxw_strerror(error));
  }

 private:
  lxw_workbook* workbook_;
  const DataSheetLayout& d_;
  const std::string& target_;
  // Indices, within the current chart, of the series that get no legend entry.
  std::vector<int16_t> hidden_;
  // The number of series added to the current chart, which is also the index of the next one.
  int16_t count_ = 0;
};

// The runs of points of one titration: [first, last] within the table.
std::vector<std::pair<std::int32_t, std::int32_t>> Runs(const FitFigures& f) {
  // f.runs holds the first point of each titration, in ascending order. A run ends one before the
  // next start, the last one at the last point: starts 0 and 5 with 9 points give [0, 4] and [5,
  // 8].
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
  for (Size r = 0; r < f.runs.size(); ++r)
    runs.push_back({f.runs[r], (r + 1 < f.runs.size() ? f.runs[r + 1] : f.n) - 1});
  return runs;
}

}  // namespace

std::vector<std::string> ChartTitles(const FitFigures& f) {
  std::vector<std::string> titles;
  if (PointCharts(f)) {
    titles.push_back(kMeasuredTitle);
    titles.push_back(kResidualTitle);
    if (!f.distribution.empty()) titles.push_back(kDistributionTitle + std::string(" (percent of ") + f.component_name + ")");
  }
  // The order here must follow the order in which WriteCharts adds its charts.
  if (SpectraChart(f)) titles.push_back(f.spectra_title);
  if (InfluenceChart(f)) titles.push_back(kInfluenceTitle);
  return titles;
}

// Kept whole: the charts in the order they stand on the sheet, each a few lines over the planned ranges.
void WriteCharts(lxw_workbook* workbook, lxw_worksheet* worksheet, const FitFigures& f, const DataSheetLayout& d,
                 const std::string& target) {
  ChartBuilder b(workbook, d, target);
  std::vector<lxw_chart*> charts;
  const auto runs = Runs(f);
  const std::int32_t last_point = f.n - 1;

  if (PointCharts(f)) {
    lxw_chart* fit = b.New(kMeasuredTitle, f.point_title, "property");
    // Each channel gets one series of markers over all points, which carries the legend entry, and
    // then its fitted lines in the same colour without entries.
    for (Size i = 0; i < f.channels.size(); ++i) {
      const auto offset = static_cast<std::int32_t>(i);
      ChartBuilder::Markers(b.Series(fit, d.point_axis_column, d.measured_column + offset, 0, last_point, true),
                            Colour(i));
      // One line series per titration: a single one over all points would join the last point of a
      // titration to the first of the next.
      for (const auto& [first, last] : runs)
        ChartBuilder::Line(b.Series(fit, d.point_axis_column, d.fitted_column + offset, first, last, false), Colour(i));
    }
    b.Finish(fit);
    charts.push_back(fit);

    lxw_chart* residuals = b.New(kResidualTitle, f.point_title, "weighted residual");
    for (Size i = 0; i < f.channels.size(); ++i)
      ChartBuilder::Markers(b.Series(residuals, d.point_axis_column, d.residual_column + static_cast<std::int32_t>(i),
                                     0, last_point, true),
                            Colour(i));
    b.Finish(residuals);
    charts.push_back(residuals);

    if (!f.distribution.empty()) {
      // A negative column means that the distribution has no axis of its own on the data sheet and
      // is drawn against the point axis.
      const bool own_axis = d.distribution_axis_column >= 0;
      lxw_chart* distribution = b.New(std::string(kDistributionTitle) + " (percent of " + f.component_name + ")",
                                      own_axis ? f.distribution_title : f.point_title, "% of total " + f.component_name);
      // The axis is fixed to the whole range of a percentage, so that a minor species is not
      // stretched to look like a major one.
      chart_axis_set_min(distribution->y_axis, 0);
      chart_axis_set_max(distribution->y_axis, 100);
      for (Size i = 0; i < f.distribution.size(); ++i) {
        // A species has one series per run, all in one colour; only the first gets a legend entry,
        // so its name appears once.
        bool first_run = true;
        for (const auto& [first, last] : runs) {
          ChartBuilder::Line(b.Series(distribution, own_axis ? d.distribution_axis_column : d.point_axis_column,
                                      d.distribution_column + static_cast<std::int32_t>(i), first, last, first_run),
                             Colour(static_cast<Size>(f.distribution[i].species)), false, true);
          first_run = false;
        }
      }
      b.Finish(distribution);
      charts.push_back(distribution);
    }
  }

  if (SpectraChart(f)) {
    lxw_chart* spectra = b.New(f.spectra_title, f.channel_title, f.spectra_value);
    // The axis is made to start at zero only when no value lies below it; otherwise negative
    // intensities would be cut off. A NaN compares false and does not count as negative.
    bool negative = false;
    for (const FigureColumn& column : f.spectra)
      for (double v : column.values) negative = negative || v < 0.0;
    if (!negative) chart_axis_set_min(spectra->y_axis, 0);
    // These rows are channels, not points, so the series ends at l - 1 and is not split into runs.
    for (Size i = 0; i < f.spectra.size(); ++i)
      ChartBuilder::Line(b.Series(spectra, d.channel_axis_column, d.spectra_column + static_cast<std::int32_t>(i), 0,
                                  f.l - 1, true),
                         Colour(static_cast<Size>(f.spectra[i].species)), f.spectra[i].given);
    b.Finish(spectra);
    charts.push_back(spectra);
  }

  if (InfluenceChart(f)) {
    // Per point (numbered from 1), one series of markers per constant; the
    // flag limit as a dashed line on either side of zero.
    lxw_chart* influence = b.New(kInfluenceTitle, "point", "shift / sd");
    // Coloured by the species index rather than by the position i, so that a constant matches its
    // species in the other charts even when some species have no column here.
    for (Size i = 0; i < f.influence.size(); ++i)
      ChartBuilder::Markers(b.Series(influence, d.point_column, d.influence_column + static_cast<std::int32_t>(i), 0,
                                     last_point, true),
                            Colour(static_cast<Size>(f.influence[i].species)));
    // The two sides of the limit stand in neighbouring columns, limit_column and the one after it.
    // Only the first gets a legend entry, since both mean the same.
    for (std::int32_t side = 0; side < 2; ++side)
      ChartBuilder::Line(b.Series(influence, d.point_column, d.limit_column + side, 0, last_point, side == 0),
                         kLimitColour, true);
    b.Finish(influence);
    charts.push_back(influence);
  }

  // Two charts a band, each 1.5 times the default size, below a line that
  // says where the data are.
  const std::string note = charts.empty()
                               ? "A fit of one point and one channel has nothing to draw; its data are on the sheet " +
                                     d.sheet + "."
                               : "Charts of the fit; their data are on the sheet " + d.sheet +
                                     ". Each chart can be restyled or given more series in the spreadsheet program.";
  // Row 0 holds the note and the charts start at row 2, so the note is not covered.
  worksheet_write_string(worksheet, 0, 0, note.c_str(), nullptr);
  for (Size i = 0; i < charts.size(); ++i) {
    lxw_chart_options options{};
    options.x_scale = 1.5;
    options.y_scale = 1.5;
    // Charts 0 and 1 share the first band, 2 and 3 the next: chart 3 goes to row 2 + 24 = 26,
    // column 12. At 1.5 times its size a chart takes about 22 rows and 11 columns of default size,
    // so neighbours do not overlap; a larger scale needs larger steps.
    const auto row = static_cast<lxw_row_t>(2 + (i / 2) * 24);
    const auto column = static_cast<lxw_col_t>((i % 2) * 12);
    if (const lxw_error error = worksheet_insert_chart_opt(worksheet, row, column, charts[i], &options);
        error != LXW_NO_ERROR)
      throw ReportError(target, std::string("cannot place a chart: ") + lxw_strerror(error));
  }
  // Printed on one landscape page, the influence chart's band included.
  worksheet_set_landscape(worksheet);
  worksheet_fit_to_pages(worksheet, 1, 1);
}

}  // namespace kvorn
