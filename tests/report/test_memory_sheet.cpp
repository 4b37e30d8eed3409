// The in-memory sheet the model comparison collects each report in: the cells
// as a workbook would hold them, and a refusal for a write without a cell.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "report/memory_sheet.h"

namespace kvorn {
namespace {

// Each cell is written by a different helper or value type, and the sheet is read only after
// EndReport, so ending a report must leave its cells in place.
TEST(MemorySheet, KeepsCellsAsTheWorkbookHoldsThem) {
  MemorySheet sheet;
  sheet.ActiveSheet();
  WriteCell(sheet, 1, 1, "title");
  WriteCell(sheet, 2, 1, 2.5);
  // The integer is expected back as the double 7.0, since a cell's numbers have a single type.
  WriteCell(sheet, 2, 2, std::int32_t{7});
  // NaN and the infinities must be stored as the texts "NaN" and "-Inf", not as numbers.
  WriteCell(sheet, 3, 1, NAN);
  WriteCell(sheet, 3, 2, -INFINITY);
  // Letters give the column and digits the row, so "C4" is row 4, column 3.
  WriteNamedCell(sheet, "C4", 1.0);
  // Colours a cell already written; its 2.5 must survive.
  MarkCell(sheet, 2, 1, kColourRed);
  WriteTitle(sheet, 5, 1, "bold");
  sheet.EndReport();

  const auto& cells = sheet.worksheet().cells;
  struct Case {
    CellPosition at;
    std::variant<std::monostate, std::string, double> value;
    bool bold;
    std::int32_t colour;
  };
  const Case cases[] = {
      {{1, 1}, std::string("title"), false, 0}, {{2, 1}, 2.5, false, kColourRed},
      {{2, 2}, 7.0, false, 0},                  {{3, 1}, std::string("NaN"), false, 0},
      {{3, 2}, std::string("-Inf"), false, 0},  {{4, 3}, 1.0, false, 0},
      {{5, 1}, std::string("bold"), true, 0},
  };
  // The loop looks up expected cells only, so this count is what catches a stray extra one.
  EXPECT_EQ(cells.size(), std::size(cases));
  for (const Case& c : cases) {
    const auto it = cells.find(c.at);
    ASSERT_NE(it, cells.end()) << c.at.row << "," << c.at.column;
    EXPECT_EQ(it->second.value, c.value) << c.at.row << "," << c.at.column;
    EXPECT_EQ(it->second.bold, c.bold) << c.at.row << "," << c.at.column;
    EXPECT_EQ(it->second.colour, c.colour) << c.at.row << "," << c.at.column;
  }
}

TEST(MemorySheet, RefusesWritesWithoutACellAndCellsOutsideTheSheet) {
  MemorySheet sheet;
  EXPECT_THROW(sheet.WriteNumber(1.0), ReportError);
  sheet.CellAt(1, 1);
  sheet.EndReport();  // a report's end forgets the current cell
  EXPECT_THROW(sheet.WriteText("x"), ReportError);
  EXPECT_THROW(sheet.CellAt(0, 1), ReportError);
  EXPECT_THROW(sheet.CellAt(1, kSheetMaxColumn + 1), ReportError);
  EXPECT_THROW(sheet.CellNamed("1A"), ReportError);
  // Neither the refused writes nor the bare CellAt(1, 1) may create a cell.
  EXPECT_TRUE(sheet.worksheet().cells.empty());
}

}  // namespace
}  // namespace kvorn
