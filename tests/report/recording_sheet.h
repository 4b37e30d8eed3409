// A sheet that keeps every operation in order, for tests: the exact sequence
// of cells, values, types and marks, and the cells as they end up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "report/sheet.h"

namespace kvorn {

struct SheetOp {
  enum class Kind { ActiveSheet, CellAt, CellNamed, Text, Number, Integer, Bold, Colour, EndReport };
  Kind kind = Kind::ActiveSheet;
  CellPosition cell{0, 0};  // CellAt, CellNamed (the name resolved)
  std::string text;         // Text; CellNamed: the name as given
  double number = 0.0;      // Number
  std::int32_t integer = 0; // Integer; Colour: the palette index
};

// A cell's value: empty, a text, a number or an integer.
using CellValue = std::variant<std::monostate, std::string, double, std::int32_t>;

struct CellState {
  CellValue value;
  bool bold = false;
  std::int32_t colour = 0;  // 0: no colour set
};

class RecordingSheet final : public Sheet {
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

  const std::vector<SheetOp>& ops() const { return ops_; }
  // The cells as the operations so far have left them (only cells touched).
  const std::map<CellPosition, CellState>& cells() const { return cells_; }
  // One cell, or nothing when no operation touched it.
  std::optional<CellState> cell(std::int32_t row, std::int32_t column) const;
  void Clear();

 private:
  CellState& Current(const char* operation);

  std::vector<SheetOp> ops_;
  std::map<CellPosition, CellState> cells_;
  std::optional<CellPosition> current_;
};

}  // namespace kvorn
