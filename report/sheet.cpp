#include "report/sheet.h"

#include <utility>

namespace kvorn {

ReportError::ReportError(std::string path, std::string reason)
    : std::runtime_error("report target " + path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

CellPosition ParseCellName(std::string_view name, const std::string& target) {
  auto bad = [&](const std::string& why) {
    return ReportError(target, "cell name \"" + std::string(name) + "\" " + why +
                                   " (expected column letters and a row number, such as \"A1\")");
  };
  std::size_t i = 0;
  long long column = 0;
  while (i < name.size()) {
    char ch = name[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    column = column * 26 + (ch - 'A' + 1);
    if (column > kSheetMaxColumn) throw bad("has a column beyond the last column XFD");
    ++i;
  }
  if (i == 0) throw bad("has no column letters");
  if (i == name.size()) throw bad("has no row number");
  if (name[i] == '0') throw bad("has a row number that starts with 0");
  long long row = 0;
  for (; i < name.size(); ++i) {
    const char ch = name[i];
    if (ch < '0' || ch > '9') throw bad("has a character that is neither a letter nor a digit");
    row = row * 10 + (ch - '0');
    if (row > kSheetMaxRow) throw bad("has a row beyond the last row " + std::to_string(kSheetMaxRow));
  }
  return CellPosition{static_cast<std::int32_t>(row), static_cast<std::int32_t>(column)};
}

void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, std::string_view text) {
  sheet.CellAt(row, column);
  sheet.WriteText(text);
}

void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, const char* text) {
  WriteCell(sheet, row, column, std::string_view(text));
}

void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, double value) {
  sheet.CellAt(row, column);
  sheet.WriteNumber(value);
}

void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, std::int32_t value) {
  sheet.CellAt(row, column);
  sheet.WriteInteger(value);
}

void WriteNamedCell(Sheet& sheet, std::string_view name, std::string_view text) {
  sheet.CellNamed(name);
  sheet.WriteText(text);
}

void WriteNamedCell(Sheet& sheet, std::string_view name, double value) {
  sheet.CellNamed(name);
  sheet.WriteNumber(value);
}

void WriteTitle(Sheet& sheet, std::int32_t row, std::int32_t column, std::string_view text) {
  WriteCell(sheet, row, column, text);
  sheet.SetBold();
}

void WriteNamedTitle(Sheet& sheet, std::string_view name, std::string_view text) {
  WriteNamedCell(sheet, name, text);
  sheet.SetBold();
}

void MarkCell(Sheet& sheet, std::int32_t row, std::int32_t column, std::int32_t colour) {
  sheet.CellAt(row, column);
  sheet.SetColourIndex(colour);
}

}  // namespace kvorn
