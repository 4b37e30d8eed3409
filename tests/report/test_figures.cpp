// The figures of a fit: labels only in cells the report leaves empty, the
// tables the charts draw, the chosen channels, component and axes, and which
// charts a fit gets.
#include "report/figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/charts.h"
#include "report/layout.h"
#include "tests/report/recording_sheet.h"
#include "report/statistics.h"
#include "tests/fixtures/report_results.h"
#include "tests/fixtures/worked_example.h"

namespace kvorn {
namespace {

// A finished fit of any size with smooth made-up values: species j holds
// components by V(j, a) = (j + a) % 3 (species a < m are the free
// components), the first `sv` complexes refined, the first `svl` species'
// factors fitted.
struct Fit : testing::FinishedFit {
  // The tables are flat, one row after another, so the tests need these sizes to index them:
  // channel c of point p is at p * l + c, species j of point p at p * s + j.
  std::int32_t s, m, n, l, sv, svl, act;

  Fit(std::int32_t s_, std::int32_t m_, std::int32_t n_, std::int32_t l_, std::int32_t sv_, std::int32_t svl_,
      std::int32_t act_ = 0)
      : s(s_), m(m_), n(n_), l(l_), sv(sv_), svl(svl_), act(act_) {
    // The free components form an identity block. With m = 2, species 2 holds 2 of the first
    // component and 0 of the second, and species 3 holds 0 and 1, so some complexes lack a
    // component.
    for (std::int32_t j = 0; j < s; ++j)
      for (std::int32_t a = 0; a < m; ++a) v.push_back(j < m ? (j == a) : (j + a) % 3);
    for (std::int32_t j = 0; j < s; ++j) beta.push_back(j < m ? 0.0 : 2.0 + j);
    for (std::int32_t p = 0; p < n; ++p)
      for (std::int32_t c = 0; c < l; ++c) {
        prop.push_back(0.5 + 0.1 * std::sin(p + 0.3 * c));
        resid.push_back(0.01 * std::cos(3.0 * p + c));
      }
    // Only the second component's total changes along the points, as 1e-3 * (p + 1); the others
    // stay at 1e-3. A test that needs an axis varying from point to point can build on it.
    for (std::int32_t p = 0; p < n; ++p)
      for (std::int32_t a = 0; a < m; ++a) tc.push_back(1e-3 * (a == 1 ? p + 1 : 1));
    for (std::int32_t p = 0; p < n; ++p)
      for (std::int32_t j = 0; j < s; ++j) {
        conc.push_back(1e-4 * (1 + (p + j) % 4));
        mol_conc.push_back(2e-4 * (1 + (p + j) % 4));
      }
    // Rows from svl on are all zero: spectra that are given, not fitted, and hold nothing to draw.
    for (std::int32_t j = 0; j < s; ++j)
      for (std::int32_t c = 0; c < l; ++c) part.push_back(j < svl ? 100.0 * (j + 1) * (c + 1) : 0.0);
    // Symmetric, with a diagonal of 2, 3, 4 and so on that outweighs the 0.1 beside it at the
    // sizes used here, so the matrix can be inverted.
    for (std::int32_t i = 0; i < sv; ++i)
      for (std::int32_t k = 0; k < sv; ++k) info.push_back(i == k ? 2.0 + i : 0.1);
    // Takes the last sv species: s = 5 and sv = 3 give 2, 3 and 4. With sv = 0 the list is empty
    // and nothing is refined.
    for (std::int32_t k = 0; k < sv; ++k) uc.push_back(s - sv + k);
    for (std::int32_t k = 0; k < svl; ++k) up.push_back(k);
    testing::SetDimensions(problem, s, m, sv, n, l, svl, 0);
    Bind();
    problem.Term = 1;
    problem.Crit = 1.0;
    problem.CovFactor = 0.5;
    problem.Act = act;
    options.method = FitMethod::Newton;
  }

  // Builds the input from the same tables the report is computed from, except that the residuals
  // come from the statistics, whose sign is opposite to that of resid. Call it after any change to
  // the tables, so that the figures see the change.
  FigureInput Input(const ReportStatistics& st) const {
    FigureInput in;
    in.s = s;
    in.m = m;
    in.n = n;
    in.l = l;
    in.stoichiometry = v;
    in.totals = tc;
    in.measured = prop;
    in.residuals = st.residuals;
    in.concentrations = conc;
    in.factors = part;
    in.refined = uc;
    in.fitted = up;
    in.free_components = uv;
    in.activities = act == 1;
    return in;
  }
};

TEST(Figures, LabelsGoOnlyIntoCellsTheReportLeavesEmptyAndNotesOntoItsTitles) {
  struct Case {
    std::int32_t s, m, n, l, sv, svl, act;
  };
  // The sizes reach the edges of the layout: species without any complex, a single point, a single
  // channel, nothing refined, no fitted factors, and more channels than species, with activities
  // on and off. The positions of the report's blocks depend on these counts.
  for (const Case& c : {Case{2, 2, 3, 2, 1, 1, 0}, Case{5, 2, 6, 4, 3, 3, 1}, Case{3, 2, 1, 1, 0, 1, 0},
                        Case{4, 3, 2, 7, 2, 2, 1}, Case{1, 1, 1, 1, 0, 0, 0}, Case{6, 2, 4, 3, 4, 0, 0}}) {
    SCOPED_TRACE("s " + std::to_string(c.s) + " n " + std::to_string(c.n) + " l " + std::to_string(c.l) + " sv " +
                 std::to_string(c.sv) + " act " + std::to_string(c.act));
    Fit fit(c.s, c.m, c.n, c.l, c.sv, c.svl, c.act);
    const ReportStatistics st = ComputeStatistics(fit.problem, fit.options);
    RecordingSheet sheet;
    // The recorded cells show which places the report takes. A cell that was only marked bold
    // counts as taken too, since a mark creates its entry.
    WriteReport(sheet, testing::ReportResults(fit.problem, fit.options, st), st);
    const FitFigures f = MakeFigures(fit.Input(st));

    for (const ReportLabel& label : f.labels) {
      EXPECT_FALSE(sheet.cell(label.row, label.column).has_value())
          << "label \"" << label.text << "\" on a report cell at row " << label.row << ", column " << label.column;
      EXPECT_FALSE(label.text.empty());
    }
    for (const ReportLabel& note : f.notes) {
      const auto cell = sheet.cell(note.row, note.column);
      // Must stop the test here on failure, as the next check reads through the optional.
      ASSERT_TRUE(cell.has_value()) << "note on an empty cell at row " << note.row;
      EXPECT_TRUE(cell->bold) << "note at row " << note.row << " is not on a title";
    }
    // Every number of the report has a number format; every range lies on
    // the report.
    for (const auto& [position, cell] : sheet.cells()) {
      // Integers and texts are held as other alternatives of the variant and are passed over; a
      // value written with WriteNumber is the kind that must be covered.
      if (!std::holds_alternative<double>(cell.value)) continue;
      bool formatted = false;
      // The ranges include both their first and last row and column; one covering range is enough.
      for (const ReportFormat& r : f.formats)
        formatted = formatted || (position.row >= r.first_row && position.row <= r.last_row &&
                                  position.column >= r.first_column && position.column <= r.last_column);
      EXPECT_TRUE(formatted) << "no number format at row " << position.row << ", column " << position.column;
    }
    // A species name beside each log constant, a point name beside each
    // row of concentrations.
    for (std::int32_t j = 0; j < c.s; ++j) {
      bool found = false;
      // The log constants start at row 5, so species 0 has its label in row 5 and species 3 in row
      // 8, in column 2.
      for (const ReportLabel& label : f.labels) found = found || (label.row == 5 + j && label.column == 2);
      EXPECT_TRUE(found) << "no label beside log constant " << j;
    }
  }
}

TEST(Figures, TablesHoldTheModelTheResidualsAndTheDistribution) {
  Fit fit(4, 2, 5, 6, 2, 2);
  const ReportStatistics st = ComputeStatistics(fit.problem, fit.options);
  FigureInput in = fit.Input(st);
  // Without a channel axis the choice is by number from 1, while f.channels holds indices from 0:
  // 2 and 5 become 1 and 4.
  in.options.channels = {2, 5};
  const FitFigures f = MakeFigures(in);
  ASSERT_EQ(f.channels, (std::vector<std::int32_t>{1, 4}));
  ASSERT_EQ(f.fitted.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int32_t c = f.channels[i];
    EXPECT_EQ(f.measured[i].header, "channel " + std::to_string(c + 1));
    for (std::int32_t p = 0; p < fit.n; ++p) {
      // The model is worked out anew from the fixture's own tables, as concentration times factor
      // summed over the species, so it does not lean on the code under test.
      double model = 0.0;
      for (std::int32_t j = 0; j < fit.s; ++j) model += fit.conc[p * fit.s + j] * fit.part[j * fit.l + c];
      EXPECT_DOUBLE_EQ(f.fitted[i].values[p], model);
      EXPECT_DOUBLE_EQ(f.measured[i].values[p], fit.prop[p * fit.l + c]);
      // The figures show fitted minus measured, so the fixture's residual appears with its sign
      // turned.
      EXPECT_DOUBLE_EQ(f.residuals[i].values[p], -fit.resid[p * fit.l + c]);
    }
  }
  // The map colours the report's own block of weighted residuals.
  const std::int32_t K = fit.sv, S = fit.s;
  // With K = 2, S = 4 and five points this is rows 18 to 22, one row per point. If the report's
  // layout moves, these sums must move with it.
  EXPECT_EQ(f.residual_block.first_row, K + 2 * S + 8);
  EXPECT_EQ(f.residual_block.last_row, K + 2 * S + 7 + fit.n);
  EXPECT_EQ(f.residual_block.first_column, 1);
  EXPECT_EQ(f.residual_block.last_column, fit.l);
  double largest = 0.0;
  for (double r : st.residuals) largest = std::max(largest, std::fabs(r));
  EXPECT_EQ(f.residual_largest, largest);
  // The first component with a given total, in every species that holds it,
  // 100 % in all at every point.
  EXPECT_EQ(f.component_name, "C1");
  // The loop below would call an empty table a sum of 0, and front() further down needs an
  // element, so the test stops here if there is none.
  ASSERT_FALSE(f.distribution.empty());
  for (std::int32_t p = 0; p < fit.n; ++p) {
    double sum = 0.0;
    for (const FigureColumn& column : f.distribution) sum += column.values[p];
    EXPECT_NEAR(sum, 100.0, 1e-9) << "point " << p;
  }
  // Fitted spectra first, no given spectrum of zeros; each column knows its
  // species, so that the charts colour a species alike.
  ASSERT_EQ(f.spectra.size(), 2u);
  EXPECT_FALSE(f.spectra[0].given);
  EXPECT_EQ(f.spectra[1].species, 1);
  EXPECT_EQ(f.distribution.front().species, 0);
  EXPECT_EQ(f.spectra[1].values, std::vector<double>(fit.part.begin() + fit.l, fit.part.begin() + 2 * fit.l));
}

TEST(Figures, ChannelsComponentsAndAxesFromTheTasksNames) {
  Fit fit(4, 2, 3, 5, 1, 2);
  // Marks component 1, named H below, as the free one. Its totals differ from point to point, so
  // they can serve as an axis.
  fit.uv = {1};
  const ReportStatistics st = ComputeStatistics(fit.problem, fit.options);
  FigureInput in = fit.Input(st);
  in.labels.species = {"M", "H", "MH", "MH2"};
  in.labels.components = {"M", "H"};
  in.labels.channels = {300, 310, 320, 330, 340};
  in.labels.channel_unit = "nm";
  // Each value goes to the nearest channel, and the result is in channel order: 318 gives 320, 341
  // gives 340 though it lies just past the end, and 300.4 gives 300.
  in.options.channels = {318, 341, 300.4};
  in.options.component = "H";
  FitFigures f = MakeFigures(in);
  EXPECT_EQ(f.channels, (std::vector<std::int32_t>{0, 2, 4}));
  EXPECT_EQ(f.measured[1].header, "320 nm");
  EXPECT_EQ(f.channel_title, "wavelength, nm");
  EXPECT_EQ(f.component_name, "H");
  // The fixed free proton gives a pH axis.
  EXPECT_EQ(f.point_title, "pH");
  // Row 2, component 1 of the totals is 3e-3, so the last point lies at about pH 2.52.
  EXPECT_NEAR(f.point_axis[2], -std::log10(fit.tc[2 * 2 + 1]), 1e-12);
  EXPECT_EQ(f.distribution.front().header, "H");

  // Given point axis and titrations: the fitted lines break between them.
  in.labels.points = {0.1, 0.2, 0.1};
  in.labels.point_axis = "added volume / mL";
  // The titration index changes at point 2, so the runs start at points 0 and 2. The point axis
  // given here also takes the place of pH.
  in.labels.titration = {0, 0, 1};
  in.labels.titrations = {"first", "second"};
  // A component can be chosen by its number from 1 as well as by name; 2 is H.
  in.options.component = "2";
  f = MakeFigures(in);
  EXPECT_EQ(f.point_title, "added volume / mL");
  EXPECT_EQ(f.point_names[1], "added volume / mL 0.2");
  EXPECT_EQ(f.runs, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(f.run_names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f.component_name, "H");

  struct Bad {
    std::vector<double> channels;
    const char* component;
    const char* message;
  };
  // Each case sets one option wrongly and leaves the other empty, so the message can come from one
  // cause only. The number 3 is refused because the task has two components.
  for (const Bad& bad : {Bad{{600}, "", "600 lies outside the channel axis (300 to 340 nm)"},
                         Bad{{}, "L", "\"L\" is not a component of the task (expected one of M, H"},
                         Bad{{}, "3", "\"3\" is not a component"}}) {
    in.options.channels = bad.channels;
    in.options.component = bad.component;
    try {
      CheckChartOptions(in.options, in.labels, in.m, in.l);
      ADD_FAILURE() << "accepted " << bad.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
  }
  // Without a channel axis the channels are numbers from 1.
  in.labels.channels.clear();
  // A channel number must be whole, so 2.5 is refused; 5 is the last of the five channels and
  // passes.
  in.options = {{2.5}, ""};
  EXPECT_THROW(CheckChartOptions(in.options, in.labels, in.m, in.l), std::invalid_argument);
  in.options = {{5}, ""};
  EXPECT_NO_THROW(CheckChartOptions(in.options, in.labels, in.m, in.l));
}

TEST(Figures, AutomaticChannelsAreWhereTheSpeciesDifferMostAndSpreadOut) {
  Fit fit(3, 2, 4, 12, 1, 2);
  // Replaces the rising spectra of the fixture with flat ones, so that the peaks set below are the
  // only differences between species 0 and 1.
  for (std::int32_t c = 0; c < fit.l; ++c) fit.part[c] = fit.part[fit.l + c] = 1.0;
  fit.part[fit.l + 8] = 9.0;  // species 1 differs most at channels 8, 9 and 2
  fit.part[fit.l + 9] = 8.5;
  fit.part[fit.l + 2] = 6.0;
  fit.part[fit.l + 5] = 3.0;
  const ReportStatistics st = ComputeStatistics(fit.problem, fit.options);
  const FitFigures f = MakeFigures(fit.Input(st));
  // 8, 2 and 5 by their spread, not 9 beside 8; then the first flat channel
  // far enough from the others.
  EXPECT_EQ(f.channels, (std::vector<std::int32_t>{0, 2, 5, 8}));
}

TEST(Figures, SpeciesLabelsFromNamesOrFormulas) {
  TaskLabels labels;
  // Rows of two components: (1, 0), (1, 2), (0, -1) and (1, 0.5). A count of 1 is not written and
  // a 0 drops the component; other whole numbers become subscripts, and a fraction goes in
  // brackets.
  const std::vector<double> v{1, 0, 1, 2, 0, -1, 1, 0.5};
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 0), "C1");
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 1), "C1C2₂");
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 2), "C2₋₁");
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 3), "C1C2(0.5)");
  labels.components = {"Cu", "L"};
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 1), "CuL₂");
  labels.species = {"copper", ""};
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 0), "copper");
  EXPECT_EQ(SpeciesLabel(labels, v, 2, 1), "CuL₂");
}

TEST(Figures, AFitGetsOnlyTheChartsItsDataCanFill) {
  struct Case {
    std::int32_t n, l, sv, svl;
    std::vector<std::string> titles;
  };
  const std::string fit = "Measured (markers) and fitted (lines)", residuals = "Weighted residuals (fitted - measured)",
                    distribution = "Species distribution (percent of C1)", spectra = "Molar spectra (intensity factors)";
  // One point leaves nothing to draw along the points, and one channel or no fitted factors leaves
  // no spectra. With nothing refined (sv = 0) a fit still gets all four charts. The order of the
  // titles is checked too.
  for (const Case& c : {Case{5, 4, 1, 2, {fit, residuals, distribution, spectra}},
                        Case{1, 4, 1, 1, {spectra}},
                        Case{5, 1, 1, 2, {fit, residuals, distribution}},
                        Case{1, 1, 0, 1, {}},
                        Case{5, 4, 0, 2, {fit, residuals, distribution, spectra}},
                        Case{5, 4, 1, 0, {fit, residuals, distribution}}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " l " + std::to_string(c.l) + " svl " + std::to_string(c.svl));
    Fit f(3, 2, c.n, c.l, c.sv, c.svl);
    const ReportStatistics st = ComputeStatistics(f.problem, f.options);
    EXPECT_EQ(ChartTitles(MakeFigures(f.Input(st))), c.titles);
  }
}

}  // namespace
}  // namespace kvorn
