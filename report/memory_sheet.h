// A sheet target that keeps the cells of its reports in memory, as one
// worksheet of a workbook the caller builds and saves itself (the model
// comparison puts each model's report beside its comparison table).
//
// Cells hold what XlsxSheet would save: texts, numbers (a number that is not
// finite as the text NaN, Inf or -Inf, an integer as a number), bold and the
// palette colour. Selecting a cell outside the sheet, or writing with no cell
// selected, throws ReportError naming "in-memory sheet".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "report/sheet.h"
#include "report/xlsx_sheet.h"

namespace kvorn {

class MemorySheet final : public Sheet {
 public:
  void ActiveSheet() override;
  void CellAt(std::int32_t row, std::int32_t column) override;
  void CellNamed(std::string_view name) override;
  void WriteText(std::string_view text) override;
  void WriteNumber(double value) override;
  void WriteInteger(std::int32_t value) override;
  void SetBold() override;
  void SetColourIndex(std::int32_t index) override;
  void EndReport() override;

  // The cells written so far (its name empty: the caller names it).
  XlsxWorksheet& worksheet() { return worksheet_; }

 private:
  XlsxCell& Current(const char* operation);

  XlsxWorksheet worksheet_;
  std::optional<CellPosition> current_;
};

}  // namespace kvorn
