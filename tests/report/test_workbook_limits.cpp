// The limits of the workbook checked before a fit: the sheets' extents as the
// layout makes them, at the borders of what a sheet holds, and the names.
#include "report/workbook_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/layout.h"
#include "report/statistics.h"
#include "tests/fixtures/report_results.h"
#include "tests/fixtures/worked_example.h"
#include "tests/report/recording_sheet.h"

namespace kvorn {
namespace {

WorkbookShape ShapeOf(const FitProblem& p, bool activity) {
  return {.s = p.s, .m = p.m, .n = p.n, .l = p.l, .sv = p.sv, .activity = activity, .stoichiometry = {}};
}

TEST(WorkbookLimits, TheReportSheetExtentIsTheOneTheLayoutWrites) {
  for (int act : {0, 1}) {
    SCOPED_TRACE("Act " + std::to_string(act));
    testing::WorkedExample ex(act);
    RecordingSheet sheet;
    const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
    WriteReport(sheet, testing::ReportResults(ex.problem, ex.options, st), st);
    long long rows = 0, columns = 0;
    for (const auto& [position, cell] : sheet.cells()) {
      rows = std::max<long long>(rows, position.row);
      columns = std::max<long long>(columns, position.column);
    }
    const SheetExtent e = ReportSheetExtent(ShapeOf(ex.problem, act == 1));
    EXPECT_EQ(e.rows, rows);
    EXPECT_EQ(e.columns, columns);
  }
}

// The shape at the border of a limit, and one beyond it.
struct Border {
  const char* name;
  WorkbookShape shape;
  std::int32_t WorkbookShape::*grown;  // the dimension that crosses the limit
  const char* words;                   // of the refusal beyond it
  const char* limit;                   // the limit it names
};

WorkbookShape Shape(std::int32_t n, std::int32_t l, bool cross = false) {
  return {.s = 3, .m = 2, .n = n, .l = l, .sv = 1, .cross = cross, .stoichiometry = {}};
}

// The largest value of the dimension that still passes.
std::int32_t LargestPassing(WorkbookShape w, std::int32_t WorkbookShape::*dimension) {
  std::int32_t lo = 1, hi = 4 << 20;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo + 1) / 2;
    w.*dimension = mid;
    if (WorkbookLimitProblem(w).empty())
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

TEST(WorkbookLimits, EachSheetIsRefusedJustBeyondWhatItHolds) {
  const Border borders[] = {
      {"channels: the data sheet's map", Shape(20, 1), &WorkbookShape::l, "the data sheet needs 16385 columns",
       "at most 16384"},
      {"channels: the cross-validation table", Shape(20, 1, true), &WorkbookShape::l,
       "the cross-validation table needs 16385 columns", "at most 16384"},
      {"points: the report sheet (two rows a point)", Shape(1, 40), &WorkbookShape::n,
       "the report sheet needs 1048578 rows", "at most 1048576"},
      {"points: the cross-validation table", Shape(1, 40, true), &WorkbookShape::n,
       "the cross-validation table needs 1048577 rows", "at most 1048576"},
  };
  for (const Border& b : borders) {
    SCOPED_TRACE(b.name);
    WorkbookShape w = b.shape;
    const std::int32_t largest = LargestPassing(w, b.grown);
    w.*b.grown = largest;
    const SheetExtent report = ReportSheetExtent(w), data = DataSheetExtent(w);
    // At the border one sheet fills its limit exactly.
    EXPECT_TRUE(report.columns == kSheetMaxColumn || report.rows == kSheetMaxRow ||
                data.columns == kSheetMaxColumn || data.rows == kSheetMaxRow)
        << largest;
    w.*b.grown = largest + 1;
    const std::string problem = WorkbookLimitProblem(w);
    EXPECT_NE(problem.find(b.words), std::string::npos) << problem;
    EXPECT_NE(problem.find(b.limit), std::string::npos) << problem;
  }
  // With the activity block the report sheet runs out of rows sooner.
  WorkbookShape plain = Shape(1, 40), activity = Shape(1, 40);
  activity.activity = true;
  EXPECT_LT(LargestPassing(activity, &WorkbookShape::n), LargestPassing(plain, &WorkbookShape::n));
  // A channel axis of a million channels is refused, however few the points.
  EXPECT_NE(WorkbookLimitProblem(Shape(3, 1000000)).find("columns"), std::string::npos);
}

TEST(WorkbookLimits, ANameTooLongForACellIsRefusedCountingCharactersNotBytes) {
  const std::size_t most = kCellTextLimit - kTextAroundName;
  const std::vector<double> stoichiometry{1, 0, 0, 1, 1, 1};
  auto problem = [&](TaskLabels labels) {
    WorkbookShape w = Shape(20, 40);
    w.labels = &labels;
    w.stoichiometry = stoichiometry;
    return WorkbookLimitProblem(w);
  };
  TaskLabels fits, beyond, wide, component, list;
  // The notes list the three species with ", " between: 1 + 2 + 1 + 2 + k + 2.
  fits.species = {"H", "G", std::string(most - 8, 'x')};
  beyond.species = {"H", "G", std::string(most + 1, 'x')};
  std::string beta;
  for (std::size_t i = 0; i < most - 8; ++i) beta += "β";  // two bytes each
  wide.species = {"H", "G", beta};
  component.components = {"H", std::string(40000, 'g')};
  list.species = fits.species;
  list.species[0] += "H";
  EXPECT_EQ(problem(fits), "");
  EXPECT_EQ(problem(wide), "");
  const std::string refused = problem(beyond);
  EXPECT_NE(refused.find("the name of species 2 (\"xxxxxxxxxxxxxxxxxxxx...\") has " + std::to_string(most + 1) + " characters"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("32767"), std::string::npos) << refused;
  EXPECT_NE(problem(component).find("the name of component 1 (\"gggggggggggggggggggg...\") has 40000 characters"), std::string::npos);
  EXPECT_NE(problem(list).find("the names of the 3 species take"), std::string::npos) << problem(list);
}

}  // namespace
}  // namespace kvorn
