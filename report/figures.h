// What a chemist looks at beside the report: the tables of the workbook's data
// sheet (point and channel axes, measured and fitted property of a few
// channels, weighted residuals, the species distribution, the molar spectra)
// and the labels, notes and number formats of the report sheet. MakeFigures
// builds them from the fit as the engine left it; the xlsx target writes them
// (report/data_sheet.h, report/charts.h) without moving a cell of the report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "report/task_labels.h"

namespace kvorn {

// What a task asks of its charts (the task file's "charts" object).
struct ChartOptions {
  // Channels whose measured and fitted property are drawn, as values of the
  // channel axis (wavelengths when the task has a channel axis, otherwise
  // channel numbers from 1); the nearest channel is taken. Empty: chosen
  // automatically (the channels where the species' intensity factors differ
  // most).
  std::vector<double> channels;
  // The component whose distribution over the species is drawn: its name or
  // its number from 1. Empty: the first component with a given total.
  std::string component;
};

// The fit the figures are made of, as the engine left it (client layouts,
// row-major; every span holds exactly the elements its shape says).
struct FigureInput {
  std::int32_t s = 0, m = 0, n = 0, l = 0;
  std::span<const double> stoichiometry;    // V, s x m
  std::span<const double> totals;           // TC, n x m (free concentrations for components in UV)
  std::span<const double> measured;         // Prop, n x l
  std::span<const double> residuals;        // displayed weighted residuals (fitted - measured) * sqrt(w), n x l
  std::span<const double> concentrations;   // molar concentrations of the species, mol/l, n x s
  std::span<const double> factors;          // Part, intensity factors, s x l
  // The fitted property, n x l, when it is not the sum of concentrations
  // times intensity factors (the emf of an electrode); empty: that sum.
  std::span<const double> model;
  // The x axis of the distribution chart when it is not the point axis
  // (n values; the pH an electrode reads), with its title; empty: none.
  std::span<const double> distribution_axis;
  std::string distribution_title;
  std::span<const std::int32_t> refined;    // UC, the species whose constants were refined
  std::span<const std::int32_t> fitted;     // UP, the species whose intensity factors were fitted
  std::span<const std::int32_t> free_components;  // UV
  bool activities = false;                  // the report's concentration block holds activities
  // The leave-one-out influence of each point on each refined constant: the
  // shift in units of its sd, n x refined.size() (empty: not computed), and
  // the limit beyond which a point is flagged.
  std::span<const double> influence;
  double influence_limit = 0.0;
  TaskLabels labels;
  ChartOptions options;
};

// One column of a data-sheet table: its header and n (or l) values.
struct FigureColumn {
  std::string header;
  std::vector<double> values;
  bool given = false;  // spectra: a given (not fitted) intensity factor row
  std::int32_t species = -1;  // distribution and spectra: the species (0-based), so that charts colour it alike
};

// A text the report sheet gets in a cell its layout leaves empty (1-based).
struct ReportLabel {
  std::int32_t row = 0, column = 0;
  std::string text;
};

// A number format over a rectangle of the report sheet (1-based, inclusive).
struct ReportFormat {
  std::int32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
  std::string format;  // spreadsheet number format code, e.g. "0.000E+00"
};

struct FitFigures {
  std::int32_t n = 0, l = 0;
  // The point axis: a title ("pH", "point") and n values; `point_names` the
  // labels of the points ("point 3", "pH 4.20").
  std::string point_title;
  std::vector<double> point_axis;
  std::vector<std::string> point_names;
  // Indices of the first point of each run of points of one titration (the
  // fitted lines break between runs); {0} for one titration.
  std::vector<std::int32_t> runs;
  std::vector<std::string> run_names;  // one per run (empty texts: unnamed)
  // The channel axis: a title ("wavelength / nm", "channel") and l values.
  std::string channel_title;
  std::vector<double> channel_axis;
  std::vector<std::string> channel_names;
  // The channels drawn against the points (0-based, ascending), with their
  // measured, fitted and residual values (n each, in the order of `channels`).
  std::vector<std::int32_t> channels;
  std::vector<FigureColumn> measured, fitted, residuals;
  // The residual map: the report sheet's block of weighted residuals
  // (points x channels, 1-based, inclusive), coloured where it stands so
  // that its n x l numbers are written once, and the largest of their
  // magnitudes (the ends of the colour scale; 0 when none is finite).
  ReportFormat residual_block;
  double residual_largest = 0.0;
  // The distribution: percent of `component_name` in each species holding it.
  std::string component_name;
  std::vector<FigureColumn> distribution;
  // The x axis of the distribution when it is not the point axis (the pH
  // of emf titrations): its title and n values; empty: the point axis.
  std::string distribution_title;
  std::vector<double> distribution_axis;
  // The intensity factors (l values each) of the fitted species, then of the
  // species with given nonzero factors.
  std::vector<FigureColumn> spectra;
  // What the intensity factors are, for the chart and the data sheet:
  // "Molar spectra (intensity factors)", or the species' chemical shifts
  // when the property is an averaged shift (TaskLabels::observed).
  std::string spectra_title = "Molar spectra (intensity factors)";
  std::string spectra_value = "intensity factor";
  // The influence of each point on each refined constant (n values each, the
  // shift in units of the constant's sd) and the limit beyond which a point
  // is flagged; empty when the influence was not computed.
  std::vector<FigureColumn> influence;
  double influence_limit = 0.0;
  // The report sheet: labels for empty cells, notes (comments) on cells,
  // number formats and the columns to widen.
  std::vector<ReportLabel> labels;
  std::vector<ReportLabel> notes;
  std::vector<ReportFormat> formats;
  std::int32_t report_columns = 0;
  // What of the report sheet prints: its head, rows 1 to `print_rows` and
  // columns 1 to `print_columns` (the termination, the criterion, the log
  // constants and their covariance); the large blocks below do not print
  // unless a reader chooses them.
  std::int32_t print_rows = 0, print_columns = 0;
};

// A number format that shows `values` with about four significant digits:
// fixed decimals for moderate magnitudes, scientific otherwise.
std::string NumberFormatFor(std::span<const double> values);

// Builds the figures. Throws std::invalid_argument naming the option when
// the chart options name a channel outside the channel axis or a component
// the task does not have, or when a span is shorter than its shape.
FitFigures MakeFigures(const FigureInput& input);

// Checks chart options against a task's dimensions and labels before a fit:
// throws std::invalid_argument as MakeFigures would.
void CheckChartOptions(const ChartOptions& options, const TaskLabels& labels, std::int32_t m, std::int32_t l);

// A species as a chemist writes it: its name, or its formula from the
// stoichiometry and the component names (C1, C2, ... where unnamed), with
// subscript counts ("C1C2₂").
std::string SpeciesLabel(const TaskLabels& labels, std::span<const double> stoichiometry, std::int32_t m,
                         std::int32_t species);

}  // namespace kvorn
