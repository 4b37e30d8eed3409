#include "report/memory_sheet.h"

#include <string>

namespace kvorn {

namespace {
const std::string kTarget = "in-memory sheet";
}

void MemorySheet::ActiveSheet() { current_.reset(); }

void MemorySheet::CellAt(std::int32_t row, std::int32_t column) {
  if (row < 1 || row > kSheetMaxRow || column < 1 || column > kSheetMaxColumn)
    throw ReportError(kTarget, "cell (row " + std::to_string(row) + ", column " + std::to_string(column) +
                                   ") lies outside the sheet (rows 1.." + std::to_string(kSheetMaxRow) +
                                   ", columns 1.." + std::to_string(kSheetMaxColumn) + ")");
  current_ = CellPosition{row, column};
}

void MemorySheet::CellNamed(std::string_view name) { current_ = ParseCellName(name, kTarget); }

XlsxCell& MemorySheet::Current(const char* operation) {
  if (!current_)
    throw ReportError(kTarget, std::string(operation) + " with no cell selected (select a cell first)");
  return worksheet_.cells[*current_];
}

void MemorySheet::WriteText(std::string_view text) { Current("writing a text").value = std::string(text); }

void MemorySheet::WriteNumber(double value) { PutNumber(Current("writing a number"), value); }

void MemorySheet::WriteInteger(std::int32_t value) {
  Current("writing an integer").value = static_cast<double>(value);
}

void MemorySheet::SetBold() { Current("setting bold").bold = true; }

void MemorySheet::SetColourIndex(std::int32_t index) { Current("setting a colour").colour = index; }

void MemorySheet::EndReport() { current_.reset(); }

}  // namespace kvorn
