#include "report/sheet_cells.h"

#include <algorithm>

namespace kvorn {

XlsxCell& SheetCells::At(CellPosition at) {
  // The last row first: reports fill a row before they go on to the next,
  // and a new last row is most likely as long as the one before it.
  const bool last = !rows_.empty() && rows_.rbegin()->first == at.row;
  const bool new_last = !last && (rows_.empty() || rows_.rbegin()->first < at.row);
  const std::size_t width = new_last && !rows_.empty() ? rows_.rbegin()->second.size() : 0;
  Row& row = last ? rows_.rbegin()->second : rows_[at.row];
  if (new_last) row.reserve(width);
  if (row.empty() || row.back().first < at.column) return row.emplace_back(at.column, XlsxCell{}).second;
  const auto it = std::lower_bound(row.begin(), row.end(), at.column,
                                   [](const auto& cell, std::int32_t column) { return cell.first < column; });
  if (it->first == at.column) return it->second;
  return row.emplace(it, at.column, XlsxCell{})->second;
}

const XlsxCell* SheetCells::Find(CellPosition at) const {
  const auto row = rows_.find(at.row);
  if (row == rows_.end()) return nullptr;
  const auto it = std::lower_bound(row->second.begin(), row->second.end(), at.column,
                                   [](const auto& cell, std::int32_t column) { return cell.first < column; });
  return it != row->second.end() && it->first == at.column ? &it->second : nullptr;
}

}  // namespace kvorn
