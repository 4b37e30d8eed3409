// The report layout through the recording sheet: block positions, the order
// of operations, titles, marks and cell types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "report/layout.h"
#include "tests/report/recording_sheet.h"
#include "report/statistics.h"
#include "tests/fixtures/report_results.h"
#include "tests/fixtures/worked_example.h"

namespace kvorn {
namespace {

using testing::WorkedExample;
using Kind = SheetOp::Kind;

RecordingSheet Report(const FitProblem& problem, const FitOptions& options) {
  RecordingSheet sheet;
  const ReportStatistics st = ComputeStatistics(problem, options);
  WriteReport(sheet, testing::ReportResults(problem, options, st), st);
  return sheet;
}

std::string TextAt(const RecordingSheet& sheet, int row, int column) {
  auto cell = sheet.cell(row, column);
  if (!cell || !std::holds_alternative<std::string>(cell->value)) return "<no text>";
  return std::get<std::string>(cell->value);
}

double NumberAt(const RecordingSheet& sheet, int row, int column) {
  auto cell = sheet.cell(row, column);
  if (!cell || !std::holds_alternative<double>(cell->value)) {
    ADD_FAILURE() << "no number at row " << row << ", column " << column;
    return 0.0;
  }
  return std::get<double>(cell->value);
}

// Every bold cell of the report, as (row, text).
std::vector<std::pair<int, std::string>> Titles(const RecordingSheet& sheet) {
  std::vector<std::pair<int, std::string>> titles;
  for (const auto& [position, cell] : sheet.cells())
    if (cell.bold) {
      EXPECT_EQ(position.column, 1) << "title at row " << position.row;
      titles.emplace_back(position.row, TextAt(sheet, position.row, position.column));
    }
  return titles;
}

int LastRow(const RecordingSheet& sheet) { return sheet.cells().rbegin()->first.row; }

TEST(ReportLayout, WorkedExamplePlacesEveryBlockWithAndWithoutActivities) {
  for (int act : {0, 1}) {
    SCOPED_TRACE("Act " + std::to_string(act));
    WorkedExample ex(act);
    const RecordingSheet sheet = Report(ex.problem, ex.options);
    std::vector<std::pair<int, std::string>> expected{
        {2, "Criterion function"},
        {4, "Logarithms of constants"},
        {7, "Matrix of covariations"},
        {9, "Intensity Factors"},
        {12, "Weighted Discrepancies"},
        {19, "Residual/Huber Variance"},
        {21, "Skewness"},
        {23, "Kurtosis"},
        {25, "Robust Person's Chi-square observed"},
        {27, "Robust Person's Chi-square theoretical"},
        {29, "Degrees of Freedom"},
        {31, "Multiple Correlation Coefficients"},
        {33, "Partial Correlation Coefficients"},
        {35, "Total Correlation Coefficients"},
        {37, "Singular values of Jacoby matrix"},
        {39, "Eigenvectors of Jacoby matrix"},
        {41, act == 1 ? "Activities" : "Equlibrium concentrations, mol/l"},
    };
    if (act == 1) expected.emplace_back(45, "Activity coefficients");
    EXPECT_EQ(Titles(sheet), expected);

    EXPECT_EQ(TextAt(sheet, 1, 1), TerminationMessage(1));
    EXPECT_EQ(NumberAt(sheet, 3, 1), 0.125);
    EXPECT_EQ(NumberAt(sheet, 5, 1), 1.5);
    EXPECT_EQ(NumberAt(sheet, 6, 1), 3.25);
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 8, 1), 0.5 * 0.25);  // CovFactor * 1/4
    EXPECT_EQ(NumberAt(sheet, 10, 1), 10.0);
    EXPECT_EQ(NumberAt(sheet, 11, 2), 40.0);
    EXPECT_EQ(TextAt(sheet, 12, 4), "Residual mean for point");
    EXPECT_EQ(TextAt(sheet, 12, 5), "Mean residual for point");
    // Residuals in rows 13..15 with the engine's sign turned, point means beside.
    for (int p = 0; p < 3; ++p)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(NumberAt(sheet, 13 + p, 1 + c), -ex.resid[c + 2 * p]);
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 13, 4), (-0.1 + 0.2) / 2);
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 13, 5), (0.1 + 0.2) / 2);
    EXPECT_FALSE(sheet.cell(16, 1).has_value());
    // Channel means: the general values on a diagonal, captions in column L + 4.
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 17, 1), (-0.1 - 0.3 + 0.4) / 3);
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 18, 2), (0.2 + 0.05 + 0.15) / 3);
    EXPECT_TRUE(sheet.cell(17, 4).has_value());
    EXPECT_FALSE(sheet.cell(17, 5).has_value());
    EXPECT_FALSE(sheet.cell(18, 4).has_value());
    EXPECT_TRUE(sheet.cell(18, 5).has_value());
    EXPECT_EQ(TextAt(sheet, 17, 6), "General residual mean for channel");
    EXPECT_EQ(TextAt(sheet, 18, 6), "General mean residual for channel");
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 20, 2), 0.2 * 0.2);  // Huber variance
    // One refined parameter: the diagonal of the correlation blocks.
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 34, 1), -1.0);
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 36, 1), 1.0);
    EXPECT_DOUBLE_EQ(NumberAt(sheet, 38, 1), 4.0);
    EXPECT_DOUBLE_EQ(std::fabs(NumberAt(sheet, 40, 1)), 1.0);
    for (int p = 0; p < 3; ++p)
      for (int j = 0; j < 2; ++j) EXPECT_EQ(NumberAt(sheet, 42 + p, 1 + j), ex.conc[j + 2 * p]);
    if (act == 1) {
      for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 2; ++j)
          EXPECT_DOUBLE_EQ(NumberAt(sheet, 46 + p, 1 + j), ex.conc[j + 2 * p] / ex.mol_conc[j + 2 * p]);
      EXPECT_EQ(LastRow(sheet), 48);
    } else {
      EXPECT_EQ(LastRow(sheet), 44);
    }
  }
}


// Act 1 with the Gauss-Newton method: the engine applied no correction, so
// the report titles plain concentrations and writes no activity coefficients.
TEST(ReportLayout, ActivityBlocksFollowTheEnginesDecision) {
  WorkedExample ex(1);
  ex.options.method = FitMethod::GaussNewton;
  const RecordingSheet sheet = Report(ex.problem, ex.options);
  const auto titles = Titles(sheet);
  EXPECT_EQ(titles.back(), std::make_pair(41, std::string("Equlibrium concentrations, mol/l")));
  EXPECT_EQ(LastRow(sheet), 44);
}

// A fit that failed says so at the top, before the termination message.
TEST(ReportLayout, FailedFitSaysSoInA1) {
  WorkedExample ex;
  RecordingSheet sheet;
  FitOutcome outcome;
  outcome.status = FitStatus::kEquilibrium;
  outcome.reason = "the equilibrium of point 2 did not converge";
  outcome.termination = Termination::kGradient;  // the verdict reads the outcome, not the problem
  const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
  WriteFitVerdict(sheet, testing::ReportResults(ex.problem, ex.options, st, outcome));
  EXPECT_EQ(TextAt(sheet, 1, 1),
            std::string("The fit failed: the equilibrium of point 2 did not converge. ") + TerminationMessage(1));
  RecordingSheet untouched;
  outcome.status = FitStatus::kSuccess;
  WriteFitVerdict(untouched, testing::ReportResults(ex.problem, ex.options, st, outcome));
  EXPECT_FALSE(untouched.cell(1, 1).has_value());
}
TEST(ReportLayout, FirstFourCellsByNameTheRestByPositionAndNoReportEnd) {
  WorkedExample ex;
  const RecordingSheet sheet = Report(ex.problem, ex.options);
  const auto& ops = sheet.ops();
  std::vector<std::string> names;
  for (const SheetOp& op : ops)
    if (op.kind == Kind::CellNamed) names.push_back(op.text);
  EXPECT_EQ(names, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
  ASSERT_GE(ops.size(), 11u);
  EXPECT_EQ(ops[0].kind, Kind::CellNamed);
  EXPECT_EQ(ops[1].kind, Kind::Text);
  EXPECT_EQ(ops[2].text, "A2");
  EXPECT_EQ(ops[3].kind, Kind::Text);
  EXPECT_EQ(ops[4].kind, Kind::Bold);
  EXPECT_EQ(ops[6].kind, Kind::Number);
  EXPECT_EQ(ops[9].kind, Kind::Bold);
  EXPECT_EQ(ops[10].kind, Kind::CellAt);
  EXPECT_EQ(ops[10].cell, (CellPosition{5, 1}));
  // The writer leaves the active sheet and the end of the report to its caller.
  for (const SheetOp& op : ops) {
    EXPECT_NE(op.kind, Kind::ActiveSheet);
    EXPECT_NE(op.kind, Kind::EndReport);
  }
}

TEST(ReportLayout, TerminationMessageOnlyForCodesOneToFour) {
  for (int term : {0, -1, 5}) {
    WorkedExample ex;
    ex.problem.Term = term;
    RecordingSheet sheet;
    sheet.CellNamed("A1");
    sheet.WriteText("kept from before");
    const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
    WriteReport(sheet, testing::ReportResults(ex.problem, ex.options, st), st);
    EXPECT_EQ(TextAt(sheet, 1, 1), "kept from before") << "Term " << term;
    EXPECT_EQ(TextAt(sheet, 2, 1), "Criterion function") << "Term " << term;
    EXPECT_EQ(TextAt(sheet, 41, 1), "Equlibrium concentrations, mol/l") << "Term " << term;
  }
  EXPECT_STREQ(TerminationMessage(3), "Maximum number of iterations has been reached.");
  EXPECT_STREQ(TerminationMessage(2),
               "The distance between last two steps is less then min. relative value of step. The solution can be "
               "local minimum of criterion, but the convergence is likely to be slow or min. relative value of step "
               "is too large.");
  for (int term = 1; term <= 4; ++term) {
    WorkedExample ex;
    ex.problem.Term = term;
    EXPECT_EQ(TextAt(Report(ex.problem, ex.options), 1, 1), TerminationMessage(term));
  }
}

TEST(ReportLayout, NoRefinedParametersLeavesTitlesWithoutRows) {
  WorkedExample ex;
  ex.problem.sv = 0;  // T = 2S + N = 7
  const RecordingSheet sheet = Report(ex.problem, ex.options);
  const std::vector<std::pair<int, std::string>> expected{
      {2, "Criterion function"},
      {4, "Logarithms of constants"},
      {7, "Matrix of covariations"},
      {8, "Intensity Factors"},
      {11, "Weighted Discrepancies"},
      {18, "Residual/Huber Variance"},
      {20, "Skewness"},
      {22, "Kurtosis"},
      {24, "Robust Person's Chi-square observed"},
      {26, "Robust Person's Chi-square theoretical"},
      {28, "Degrees of Freedom"},
      {30, "Multiple Correlation Coefficients"},
      {31, "Partial Correlation Coefficients"},
      {32, "Total Correlation Coefficients"},
      {33, "Singular values of Jacoby matrix"},
      {34, "Eigenvectors of Jacoby matrix"},
      {35, "Equlibrium concentrations, mol/l"},
  };
  EXPECT_EQ(Titles(sheet), expected);
  for (int row = 30; row <= 35; ++row) EXPECT_FALSE(sheet.cell(row, 2).has_value()) << "row " << row;
  EXPECT_EQ(NumberAt(sheet, 36, 1), ex.conc[0]);
  // No constant is refined, so none is red; df = (3 - 1) * 2 - 0.
  EXPECT_EQ(sheet.cell(6, 1)->colour, 0);
  EXPECT_EQ(std::get<std::int32_t>(sheet.cell(29, 1)->value), 4);
}

TEST(ReportLayout, RefinedConstantsAndFittedFactorRowsAreRed) {
  struct Case {
    std::vector<std::int32_t> uc, up;
  };
  // Four species, L = 2, N = 3, M = 2.
  for (const Case& cs : std::vector<Case>{{{}, {}}, {{1, 3}, {1, 3}}, {{0, 2}, {}}, {{3}, {0, 1, 2, 3}}}) {
    WorkedExample ex;
    std::vector<double> beta{1, 2, 3, 4}, part(8, 1.0), conc(12, 0.5), info(cs.uc.size() * cs.uc.size(), 0.0);
    std::vector<double> v(4 * 2, 0.0);  // the results copy the stoichiometry
    for (std::size_t i = 0; i < cs.uc.size(); ++i) info[i * cs.uc.size() + i] = 1.0;
    ex.problem.s = 4;
    ex.problem.V = v.data();
    ex.problem.Beta = beta.data();
    ex.problem.Part = part.data();
    ex.problem.Conc = conc.data();
    ex.problem.sv = static_cast<std::int32_t>(cs.uc.size());
    ex.problem.UC = cs.uc.empty() ? nullptr : const_cast<std::int32_t*>(cs.uc.data());
    ex.problem.InfoMat = info.empty() ? nullptr : info.data();
    ex.problem.svl = static_cast<std::int32_t>(cs.up.size());
    ex.problem.UP = cs.up.empty() ? nullptr : const_cast<std::int32_t*>(cs.up.data());
    const RecordingSheet sheet = Report(ex.problem, ex.options);
    const int k = ex.problem.sv;
    for (int j = 0; j < 4; ++j) {
      const bool refined = std::count(cs.uc.begin(), cs.uc.end(), j) > 0;
      const bool fitted = std::count(cs.up.begin(), cs.up.end(), j) > 0;
      EXPECT_EQ(sheet.cell(5 + j, 1)->colour, refined ? kColourRed : 0) << "species " << j;
      for (int c = 0; c < 2; ++c)
        EXPECT_EQ(sheet.cell(k + 4 + 7 + j, 1 + c)->colour, fitted ? kColourRed : 0)
            << "species " << j << " channel " << c;
    }
  }
  // Each fitted factor turns red right after its value is written.
  WorkedExample ex;
  const RecordingSheet sheet = Report(ex.problem, ex.options);
  const auto& ops = sheet.ops();
  int red_factors = 0;
  for (std::size_t i = 1; i < ops.size(); ++i)
    if (ops[i].kind == Kind::Colour && ops[i].cell.row == 10) {
      EXPECT_EQ(ops[i - 1].kind, Kind::Number);
      EXPECT_EQ(ops[i - 1].cell, ops[i].cell);
      ++red_factors;
    }
  EXPECT_EQ(red_factors, 2);
}

// Colours of the residual block (rows 13..15, columns 1..2 of the worked example).
std::vector<std::int32_t> ResidualColours(const RecordingSheet& sheet) {
  std::vector<std::int32_t> colours;
  for (int p = 0; p < 3; ++p)
    for (int c = 0; c < 2; ++c) colours.push_back(sheet.cell(13 + p, 1 + c)->colour);
  return colours;
}

TEST(ReportLayout, ExtremeResidualsBlueSmallestMagentaLargest) {
  struct Case {
    const char* name;
    std::vector<double> resid;
    std::vector<std::int32_t> colours;
  };
  const std::vector<Case> cases{
      {"distinct", {0.1, -0.2, 0.3, 0.05, -0.4, 0.15}, {0, 0, 0, 5, 7, 0}},
      {"first of equals", {1.0, -3.0, 3.0, 0.5, -0.5, 2.0}, {0, 7, 0, 5, 0, 0}},
      {"same cell", {-2.0, 2.0, 2.0, 2.0, -2.0, 2.0}, {7, 0, 0, 0, 0, 0}},
      {"all zero", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {5, 0, 0, 0, 0, 0}},
  };
  for (const Case& cs : cases) {
    WorkedExample ex;
    ex.resid = cs.resid;
    ex.problem.Resid = ex.resid.data();
    const RecordingSheet sheet = Report(ex.problem, ex.options);
    EXPECT_EQ(ResidualColours(sheet), cs.colours) << cs.name;
    if (std::string(cs.name) == "same cell") {
      // Blue first, then magenta over it.
      std::vector<std::int32_t> marks;
      for (const SheetOp& op : sheet.ops())
        if (op.kind == Kind::Colour && op.cell == CellPosition{13, 1}) marks.push_back(op.integer);
      EXPECT_EQ(marks, (std::vector<std::int32_t>{5, 7}));
    }
  }
}

TEST(ReportLayout, DominantSpeciesBlueAfterTheWholeBlock) {
  struct Case {
    const char* name;
    std::vector<double> conc;  // one point, three species
    std::int32_t m;
    std::vector<std::int32_t> colours;
  };
  const std::vector<Case> cases{
      {"two largest", {0.1, 0.3, 0.2}, 2, {0, 5, 5}},
      {"tie counts once", {0.5, 0.5, 0.1}, 2, {5, 0, 5}},
      {"fewer distinct values than m", {0.2, 0.2, 0.2}, 3, {5, 0, 0}},
      {"largest only", {0.1, 0.3, 0.2}, 1, {0, 5, 0}},
  };
  for (const Case& cs : cases) {
    WorkedExample ex;
    std::vector<double> beta{1, 2, 3}, part(6, 1.0), v(static_cast<std::size_t>(3 * cs.m), 0.0);
    ex.problem.s = 3;
    ex.problem.n = 1;
    ex.problem.svl = 0;
    ex.problem.m = cs.m;
    ex.problem.V = v.data();  // the results copy the stoichiometry
    ex.problem.Beta = beta.data();
    ex.problem.Part = part.data();
    ex.problem.Conc = const_cast<double*>(cs.conc.data());
    const RecordingSheet sheet = Report(ex.problem, ex.options);
    // S = 3, K = 1, N = 1: T = 8, concentrations in row T + 5K + 29 = 42.
    std::vector<std::int32_t> colours;
    for (int j = 0; j < 3; ++j) colours.push_back(sheet.cell(42, 1 + j)->colour);
    EXPECT_EQ(colours, cs.colours) << cs.name;
    const auto& ops = sheet.ops();
    std::size_t last_value = 0, first_mark = ops.size();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].cell.row != 42) continue;
      if (ops[i].kind == Kind::Number) last_value = i;
      if (ops[i].kind == Kind::Colour) first_mark = std::min(first_mark, i);
    }
    EXPECT_LT(last_value, first_mark) << cs.name;
  }
}

TEST(ReportLayout, CellTypesTextNumbersAndOneIntegerForLeastSquares) {
  for (int metric : {0, 10}) {
    WorkedExample ex(1, metric);
    const RecordingSheet sheet = Report(ex.problem, ex.options);
    int integers = 0;
    for (const auto& [position, cell] : sheet.cells()) {
      if (std::holds_alternative<std::int32_t>(cell.value)) {
        ++integers;
        EXPECT_EQ(position, (CellPosition{30, 1}));
        EXPECT_EQ(std::get<std::int32_t>(cell.value), 3);  // (3 - 1) * 2 - 1
      }
      const bool caption = position.row == 1 || cell.bold || (position.row == 12 && position.column > 1) ||
                           (position.column == 6 && (position.row == 17 || position.row == 18));
      EXPECT_EQ(std::holds_alternative<std::string>(cell.value), caption)
          << "row " << position.row << " column " << position.column;
    }
    EXPECT_EQ(integers, metric == 0 ? 1 : 0);
    if (metric != 0) {
      EXPECT_TRUE(std::holds_alternative<double>(sheet.cell(30, 1)->value));
    }
  }
}

TEST(ReportLayout, StatisticsOfAnotherFitOrShortResultsAreRefused) {
  WorkedExample ex, other;
  other.problem.n = 2;
  const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
  const FitResults results = testing::ReportResults(ex.problem, ex.options, st);
  RecordingSheet sheet;
  EXPECT_THROW(WriteReport(sheet, results, ComputeStatistics(other.problem, other.options)), std::invalid_argument);
  EXPECT_TRUE(sheet.ops().empty());
  FitResults short_factors = results;
  short_factors.intensity_factors.values.pop_back();
  EXPECT_THROW(WriteReport(sheet, short_factors, st), std::invalid_argument);
  FitResults short_refined = results;
  short_refined.refined.clear();
  EXPECT_THROW(WriteReport(sheet, short_refined, st), std::invalid_argument);
  EXPECT_TRUE(sheet.ops().empty());
}

TEST(CrossValidationTable, TitleRowsAndVariance) {
  RecordingSheet sheet;
  WriteCrossValidationTitle(sheet);
  const std::vector<std::vector<double>> resid{{0.1, -0.2}, {0.3, 0.4}, {-0.5, 0.6}};
  const std::vector<double> refined{2.5, 7.25};
  for (int p = 0; p < 3; ++p) WriteCrossValidationRow(sheet, p, resid[p], refined);
  WriteCrossValidationVariance(sheet, 3, 0.75);

  EXPECT_EQ(TextAt(sheet, 1, 1), "Cross-validation");
  EXPECT_TRUE(sheet.cell(1, 1)->bold);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(NumberAt(sheet, p + 2, 1), resid[p][0]);  // the engine's sign
    EXPECT_EQ(NumberAt(sheet, p + 2, 2), resid[p][1]);
    EXPECT_FALSE(sheet.cell(p + 2, 3).has_value());  // column L + 1 stays empty
    EXPECT_EQ(NumberAt(sheet, p + 2, 4), 2.5);
    EXPECT_EQ(NumberAt(sheet, p + 2, 5), 7.25);
  }
  EXPECT_EQ(TextAt(sheet, 5, 1), "Variance");
  EXPECT_FALSE(sheet.cell(5, 1)->bold);
  EXPECT_EQ(NumberAt(sheet, 6, 1), 0.75);
  EXPECT_EQ(sheet.cells().size(), 1u + 3 * 4 + 2);
}

TEST(CrossValidationTable, VarianceDividesByTheDegreesOfFreedom) {
  const std::vector<double> held_out{1.0, -2.0, 3.0, 0.5, 0.0, -1.0};  // n = 3, l = 2
  EXPECT_DOUBLE_EQ(CrossValidationVariance(held_out.data(), 3, 2, 1, 1), (1 + 4 + 9 + 0.25 + 0 + 1) / 3.0);
  EXPECT_TRUE(std::isinf(CrossValidationVariance(held_out.data(), 3, 2, 1, 4)));  // divisor 0
}

TEST(RecordingSheet, KeepsTheOrderAndTheLastValueOfACell) {
  RecordingSheet sheet;
  sheet.ActiveSheet();
  WriteCell(sheet, 2, 3, 1.5);
  MarkCell(sheet, 2, 3, kColourBlue);
  WriteTitle(sheet, 2, 3, "text");
  WriteNamedCell(sheet, "b2", 7.0);
  sheet.EndReport();
  const std::vector<Kind> kinds{Kind::ActiveSheet, Kind::CellAt, Kind::Number, Kind::CellAt,    Kind::Colour,
                                Kind::CellAt,      Kind::Text,   Kind::Bold,   Kind::CellNamed, Kind::Number,
                                Kind::EndReport};
  ASSERT_EQ(sheet.ops().size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(sheet.ops()[i].kind, kinds[i]) << i;
  const CellState cell = *sheet.cell(2, 3);
  EXPECT_EQ(std::get<std::string>(cell.value), "text");
  EXPECT_TRUE(cell.bold);
  EXPECT_EQ(cell.colour, kColourBlue);
  EXPECT_EQ(std::get<double>(sheet.cell(2, 2)->value), 7.0);
  EXPECT_THROW(sheet.WriteNumber(1.0), ReportError);  // no cell after the end of a report
  EXPECT_THROW(sheet.CellAt(0, 1), ReportError);
  EXPECT_THROW(sheet.CellAt(1, kSheetMaxColumn + 1), ReportError);
}

TEST(CellName, ParsesColumnsAndRowsAndRefusesTheRest) {
  struct Case {
    const char* name;
    CellPosition expected;
  };
  for (const Case& cs : std::vector<Case>{
           {"A1", {1, 1}}, {"A4", {4, 1}}, {"z9", {9, 26}}, {"AA10", {10, 27}}, {"XFD1048576", {1048576, 16384}}})
    EXPECT_EQ(ParseCellName(cs.name, "t"), cs.expected) << cs.name;
  for (const char* bad : {"", "A", "1", "A0", "A01", "XFE1", "A1048577", "A1B", "A-1", "$A$1"})
    EXPECT_THROW(ParseCellName(bad, "t"), ReportError) << bad;
  try {
    ParseCellName("A0", "/tmp/r.xlsx");
    FAIL();
  } catch (const ReportError& e) {
    EXPECT_EQ(e.path(), "/tmp/r.xlsx");
    EXPECT_NE(std::string(e.what()).find("\"A0\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kvorn
