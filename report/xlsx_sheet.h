// The xlsx file target. It keeps one sheet in memory for its whole life, as a
// running spreadsheet keeps its active sheet: each report writes into it,
// cells a report does not write keep what earlier reports left, and the
// whole workbook is saved to the report path at the end of every report,
// atomically (a temporary file in the same folder, then a rename), so that a
// failed save leaves the previous file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "report/sheet.h"

namespace kvorn {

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
  // With figures, the saved workbook also holds the sheets "Charts" and
  // "Data" after the report sheet, and the report sheet gets the figures'
  // labels (only in cells no report has written), notes as comments, number
  // formats and column widths. Cells and their values stay as written.
  void AttachFigures(std::shared_ptr<const FitFigures> figures) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Cell {
    std::variant<std::monostate, std::string, double> value;
    bool bold = false;
    std::int32_t colour = 0;
  };

  const CellPosition& Selected(const char* operation) const;
  Cell& Current(const char* operation);
  void Save();

  std::filesystem::path path_;
  std::string name_;  // the path as shown in errors
  std::map<CellPosition, Cell> cells_;
  std::optional<CellPosition> current_;
  std::shared_ptr<const FitFigures> figures_;
};

// Throws ReportError unless a file can be created in the folder of `path`
// (and `path` itself is not a folder).
void CheckReportPath(const std::filesystem::path& path);

}  // namespace kvorn
