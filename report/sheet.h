// The sheet a report is written into: the few spreadsheet operations the
// report uses (take the active sheet, address one cell by position or by name,
// write a text, a number or an integer into it, make its font bold or give it
// a palette colour), and the composite operations built from them.
//
// A target keeps a current cell: the cell operations select it, the write and
// font operations act on it. A target that cannot do what is asked throws
// ReportError naming its path and the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kvorn {

struct FitResults;
struct FitFigures;  // report/figures.h

// A failure of a report target: what target (a file path, or a name for
// targets without one) and the system's reason.
class ReportError : public std::runtime_error {
 public:
  ReportError(std::string path, std::string reason);
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// Palette indices of the font colours the report uses.
enum ColourIndex : std::int32_t {
  kColourRed = 3,
  kColourBlue = 5,
  kColourMagenta = 7,
};

// Largest row and column of a sheet (1-based), as the xlsx format allows.
inline constexpr std::int32_t kSheetMaxRow = 1048576;
inline constexpr std::int32_t kSheetMaxColumn = 16384;

// A cell position, 1-based.
struct CellPosition {
  std::int32_t row;
  std::int32_t column;
  friend bool operator==(const CellPosition&, const CellPosition&) = default;
  friend auto operator<=>(const CellPosition&, const CellPosition&) = default;
};

// Parses a cell name such as "A1" or "AB12" (column letters, upper or lower
// case, then a row number without leading zeros). Throws ReportError with
// `target` as its path when the name is malformed or lies outside the sheet.
CellPosition ParseCellName(std::string_view name, const std::string& target);

class Sheet {
 public:
  Sheet() = default;
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;
  virtual ~Sheet() = default;

  // Takes the active sheet: every later cell of the report lies on it.
  virtual void ActiveSheet() = 0;
  // Selects the cell at a 1-based row and column.
  virtual void CellAt(std::int32_t row, std::int32_t column) = 0;
  // Selects a cell by its name ("A1").
  virtual void CellNamed(std::string_view name) = 0;
  // Writes into the current cell, replacing what it held.
  virtual void WriteText(std::string_view text) = 0;
  virtual void WriteNumber(double value) = 0;
  virtual void WriteInteger(std::int32_t value) = 0;
  // Font of the current cell: bold, or a palette colour (3, 5 or 7).
  virtual void SetBold() = 0;
  virtual void SetColourIndex(std::int32_t index) = 0;
  // The report (or the cross-validation table) is complete: a file target
  // saves here. Cells stay as they are for the next report.
  virtual void EndReport() = 0;
  // The results of the report being written, handed over before EndReport:
  // a workbook target shows them on its Summary sheet (and charts them);
  // other targets ignore them.
  virtual void AttachResults(std::shared_ptr<const FitResults> results) { (void)results; }
  // What the report's charts, data sheet, labels and number formats are made
  // of, for the report being written (null: none, as after a
  // cross-validation). A target without pictures ignores it.
  virtual void AttachFigures(std::shared_ptr<const FitFigures> figures) { (void)figures; }
  // The width of a 1-based column of the active sheet, in characters. A
  // target without column widths ignores it.
  virtual void SetColumnWidth(std::int32_t column, double width) {
    (void)column;
    (void)width;
  }
  // Whether the target keeps nothing of what is written (NoSheet): a run
  // then skips the report's layout and its figures.
  virtual bool discards() const { return false; }

 protected:
  Sheet(Sheet&&) = default;
  Sheet& operator=(Sheet&&) = default;
};

// The target of a run that writes no report (the results file only): it
// keeps nothing and saves nothing.
class NoSheet final : public Sheet {
 public:
  void ActiveSheet() override {}
  void CellAt(std::int32_t, std::int32_t) override {}
  void CellNamed(std::string_view) override {}
  void WriteText(std::string_view) override {}
  void WriteNumber(double) override {}
  void WriteInteger(std::int32_t) override {}
  void SetBold() override {}
  void SetColourIndex(std::int32_t) override {}
  void EndReport() override {}
  bool discards() const override { return true; }
};

// Composite operations: write a cell (by position or by name), write a title
// (a bold text), mark a cell (a font colour).
void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, std::string_view text);
void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, const char* text);
void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, double value);
void WriteCell(Sheet& sheet, std::int32_t row, std::int32_t column, std::int32_t value);
void WriteNamedCell(Sheet& sheet, std::string_view name, std::string_view text);
void WriteNamedCell(Sheet& sheet, std::string_view name, double value);
void WriteTitle(Sheet& sheet, std::int32_t row, std::int32_t column, std::string_view text);
void WriteNamedTitle(Sheet& sheet, std::string_view name, std::string_view text);
void MarkCell(Sheet& sheet, std::int32_t row, std::int32_t column, std::int32_t colour);

}  // namespace kvorn
