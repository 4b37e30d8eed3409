// The cells of one report sheet while a workbook is built: a cell's value
// and font, kept in row order (each row's cells sorted by column), the order
// a workbook's rows are written in.
//
// Reports write a row from left to right, so a write usually lands at the
// end of its row and costs no search within it; each row is one array, not a
// tree node per cell.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "report/sheet.h"

namespace kvorn {

// A cell of a workbook being built: its value (none, a text or a number) and
// its font (bold, palette colour 3, 5 or 7, or 0 for none).
struct XlsxCell {
  std::variant<std::monostate, std::string, double> value;
  bool bold = false;
  std::int32_t colour = 0;
};

class SheetCells {
 public:
  // The cell at `at` (1-based), made empty when the sheet has none there.
  XlsxCell& At(CellPosition at);
  // The cell at `at`, or null.
  const XlsxCell* Find(CellPosition at) const;
  bool empty() const { return rows_.empty(); }

  // Calls visit(position, cell) for every cell, row by row, each row from
  // its first column to its last.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& [row, cells] : rows_)
      for (const auto& [column, cell] : cells) visit(CellPosition{row, column}, cell);
  }

 private:
  using Row = std::vector<std::pair<std::int32_t, XlsxCell>>;  // (1-based column, cell), columns ascending
  std::map<std::int32_t, Row> rows_;                           // 1-based row: its cells
};

}  // namespace kvorn
