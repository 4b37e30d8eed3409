// The xlsx file target. It keeps its sheets in memory for its whole life:
// without BeginSheet there is one sheet, and each report writes into it as a
// running spreadsheet keeps its active sheet (cells a report does not write
// keep what earlier reports left); BeginSheet starts a new named sheet for
// the next report. The whole workbook is saved to the report path at the end
// of every report, atomically (a temporary file in the same folder, then a
// rename), so that a failed save leaves the previous file as it was. A report
// path that is a symbolic link writes the file the link points to; the link
// stays.
//
// When reports carry results (AttachResults), the saved workbook opens with
// a "Summary" sheet listing every run, and the sheet of the latest report is
// the active one, so that readers of the active sheet find its cells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/atomic_file.h"
#include "report/sheet.h"
#include "report/sheet_cells.h"

struct lxw_workbook;
struct lxw_worksheet;

namespace kvorn {

class XlsxFormats;  // report/xlsx_formats.h

// Puts a number into a cell as a workbook holds it: a finite number as
// itself, otherwise the text NaN, Inf or -Inf.
void PutNumber(XlsxCell& cell, double value);

class XlsxSheet final : public Sheet {
 public:
  // Opens the target for a report path. Checks that the path is not a folder
  // and that its folder exists and takes new files, so that a bad path is
  // refused before a fit starts; throws ReportError otherwise. Writes nothing
  // at the path until the first report ends.
  explicit XlsxSheet(std::filesystem::path path);

  void ActiveSheet() override;
  void CellAt(std::int32_t row, std::int32_t column) override;
  void CellNamed(std::string_view name) override;
  // A number that is not finite is written as the text NaN, Inf or -Inf.
  void WriteText(std::string_view text) override;
  void WriteNumber(double value) override;
  void WriteInteger(std::int32_t value) override;
  void SetBold() override;
  // Palette indices 3 (red #FF0000), 5 (blue #0000FF) and 7 (magenta #FF00FF).
  void SetColourIndex(std::int32_t index) override;
  // Saves the workbook to the path, atomically.
  void EndReport() override;
  void AttachResults(std::shared_ptr<const FitResults> results) override;
  // With figures, the saved workbook also holds the sheets "Charts" and
  // "Data" after the report's sheet ("Charts Fit 2", "Data Fit 2" for a later
  // fit), and the report sheet gets the figures' labels (only in cells no
  // report has written), notes as comments, number formats and column
  // widths. Cells and their values stay as written.
  void AttachFigures(std::shared_ptr<const FitFigures> figures) override;
  // Kept with the sheet and applied at every save, after the figures' widths.
  void SetColumnWidth(std::int32_t column, double width) override;

  // Starts a new, empty sheet named `name` (at most 31 characters, none of
  // []:*?/\); the next report goes there. Throws ReportError for a bad or
  // repeated name.
  void BeginSheet(const std::string& name);
  // Removes the sheet the last BeginSheet started (a report that failed
  // before it ended); the sheets before it stay as they were.
  void DropLastSheet();
  // A sheet written with the library itself (number formats, merged cells,
  // page setup) instead of from report cells: `writer` fills the worksheet
  // at every save, with the workbook's formats; it throws ReportError with
  // `target` as its path.
  using SheetWriter =
      std::function<void(lxw_workbook* workbook, lxw_worksheet* worksheet, XlsxFormats& formats,
                         const std::string& target)>;
  // The sheet the last BeginSheet started is written by `writer`.
  void WriteSheetWith(SheetWriter writer);
  std::size_t sheet_count() const { return sheets_.size(); }

  // Called at every save after the report sheet of each run with results
  // has been written: may add sheets and charts of that run to the workbook
  // (a data sheet, charts over its ranges). `report` is the run's report
  // sheet, `name` its name; its rows are already written out (the report
  // sheets are written row by row, in the workbook's constant-memory mode),
  // so the hook adds no cells to it. Errors are thrown as ReportError.
  using RunSheetHook = std::function<void(lxw_workbook* workbook, lxw_worksheet* report, const std::string& name,
                                          const FitResults& results)>;
  void SetRunSheetHook(RunSheetHook hook) { run_sheet_hook_ = std::move(hook); }

  const std::filesystem::path& path() const { return path_; }

 private:
  using Cell = XlsxCell;
  struct SheetContent {
    std::string name;  // empty: the default name
    SheetCells cells;
    std::shared_ptr<const FitResults> results;
    std::shared_ptr<const FitFigures> figures;
    std::map<std::int32_t, double> widths;  // 1-based column: width in characters (SetColumnWidth)
    SheetWriter writer;                     // set: writes the sheet in place of its cells
  };

  const CellPosition& Selected(const char* operation) const;
  Cell& Current(const char* operation);
  void Save();

  std::filesystem::path path_;
  std::string name_;  // the path as shown in errors
  std::vector<SheetContent> sheets_;
  std::optional<CellPosition> current_;
  RunSheetHook run_sheet_hook_;
};

}  // namespace kvorn
