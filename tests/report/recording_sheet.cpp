/*
 * Stands in for a real sheet in tests: an operation that passes its checks is appended to ops_,
 * and its effect is folded into cells_, so a test can compare the exact sequence or the end state.
 * CellAt and CellNamed set current_, and the writes and marks that follow go to that cell.
 * ActiveSheet and EndReport drop the selection, so a cell must be selected again before the next
 * write.
 */
#include "tests/report/recording_sheet.h"

#include <string>
#include <utility>

namespace kvorn {

namespace {
const std::string kTarget = "recording sheet";

SheetOp MakeOp(SheetOp::Kind kind, CellPosition cell = {0, 0}, std::string text = {}) {
  SheetOp op;
  op.kind = kind;
  op.cell = cell;
  op.text = std::move(text);
  return op;
}
}

void RecordingSheet::ActiveSheet() {
  ops_.push_back(MakeOp(SheetOp::Kind::ActiveSheet));
  current_.reset();
}

void RecordingSheet::CellAt(std::int32_t row, std::int32_t column) {
  // Rows and columns count from 1, so 0 is refused. The test comes before any change: a refused
  // position leaves the record and the selection as they were.
  if (row < 1 || row > kSheetMaxRow || column < 1 || column > kSheetMaxColumn)
    throw ReportError(kTarget, "cell (row " + std::to_string(row) + ", column " + std::to_string(column) +
                                   ") lies outside the sheet (rows 1.." + std::to_string(kSheetMaxRow) +
                                   ", columns 1.." + std::to_string(kSheetMaxColumn) + ")");
  ops_.push_back(MakeOp(SheetOp::Kind::CellAt, CellPosition{row, column}));
  current_ = CellPosition{row, column};
}

void RecordingSheet::CellNamed(std::string_view name) {
  const CellPosition position = ParseCellName(name, kTarget);
  ops_.push_back(MakeOp(SheetOp::Kind::CellNamed, position, std::string(name)));
  current_ = position;
}

CellState& RecordingSheet::Current(const char* operation) {
  if (!current_)
    throw ReportError(kTarget, std::string(operation) + " with no cell selected (select a cell first)");
  // The first write or mark creates the cell's entry here; selecting alone does not, so cell()
  // returns nothing for a cell that was merely selected.
  return cells_[*current_];
}

void RecordingSheet::WriteText(std::string_view text) {
  // Current comes before the recording, so a write with no cell selected throws and leaves ops_
  // untouched. The other writes and marks keep this order.
  CellState& cell = Current("writing a text");
  ops_.push_back(MakeOp(SheetOp::Kind::Text, *current_, std::string(text)));
  cell.value = std::string(text);
}

void RecordingSheet::WriteNumber(double value) {
  CellState& cell = Current("writing a number");
  SheetOp op = MakeOp(SheetOp::Kind::Number, *current_);
  op.number = value;
  ops_.push_back(op);
  cell.value = value;
}

void RecordingSheet::WriteInteger(std::int32_t value) {
  CellState& cell = Current("writing an integer");
  SheetOp op = MakeOp(SheetOp::Kind::Integer, *current_);
  op.integer = value;
  ops_.push_back(op);
  // Held as the std::int32_t alternative, so a test can tell 3 written as an integer from 3.0
  // written as a number.
  cell.value = value;
}

void RecordingSheet::SetBold() {
  CellState& cell = Current("setting bold");
  ops_.push_back(MakeOp(SheetOp::Kind::Bold, *current_));
  cell.bold = true;
}

void RecordingSheet::SetColourIndex(std::int32_t index) {
  CellState& cell = Current("setting a colour");
  SheetOp op = MakeOp(SheetOp::Kind::Colour, *current_);
  op.integer = index;
  ops_.push_back(op);
  cell.colour = index;
}

void RecordingSheet::EndReport() {
  ops_.push_back(MakeOp(SheetOp::Kind::EndReport));
  current_.reset();
}

std::optional<CellState> RecordingSheet::cell(std::int32_t row, std::int32_t column) const {
  auto it = cells_.find(CellPosition{row, column});
  if (it == cells_.end()) return std::nullopt;
  return it->second;
}

void RecordingSheet::Clear() {
  ops_.clear();
  cells_.clear();
  current_.reset();
}

}  // namespace kvorn
