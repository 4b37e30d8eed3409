// Drives the xlsx report target for the end-to-end tests. Reads one command a
// line from stdin:
//   open PATH | active | cell ROW COLUMN | name CELL | text TEXT | number X |
//   integer N | bold | colour N | end | report ACT METRIC | fill ROWS COLUMNS |
//   sheet NAME
// "report" writes the full report of a small worked example and ends it;
// "fill" writes a block of pseudo-random numbers from row 100 on. A target
// error ends the tool with status 3 and the message on stderr; a bad command
// with status 2.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "report/layout.h"
#include "report/statistics.h"
#include "report/xlsx_sheet.h"
#include "tests/fixtures/report_results.h"
#include "tests/fixtures/worked_example.h"

namespace {

int Fail(int status, const std::string& message) {
  std::cerr << "xlsx_tool: error: " << message << "\n";
  return status;
}

}  // namespace

int main() {
  std::unique_ptr<kvorn::XlsxSheet> sheet;
  std::string line;
  int number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty()) continue;
    const std::string where = "line " + std::to_string(number) + " (" + command + ")";
    try {
      if (command == "open") {
        std::string path;
        std::getline(in >> std::ws, path);
        sheet = std::make_unique<kvorn::XlsxSheet>(path);
        continue;
      }
      if (!sheet) return Fail(2, where + ": no target open");
      if (command == "active") {
        sheet->ActiveSheet();
      } else if (command == "cell") {
        std::int32_t row = 0, column = 0;
        if (!(in >> row >> column)) return Fail(2, where + ": expected a row and a column");
        sheet->CellAt(row, column);
      } else if (command == "name") {
        std::string name;
        in >> name;
        sheet->CellNamed(name);
      } else if (command == "text") {
        std::string text;
        std::getline(in >> std::ws, text);
        sheet->WriteText(text);
      } else if (command == "number") {
        std::string value;
        in >> value;
        char* end = nullptr;
        const double x = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0') return Fail(2, where + ": expected a number, found \"" + value + "\"");
        sheet->WriteNumber(x);
      } else if (command == "integer") {
        std::int32_t value = 0;
        if (!(in >> value)) return Fail(2, where + ": expected an integer");
        sheet->WriteInteger(value);
      } else if (command == "bold") {
        sheet->SetBold();
      } else if (command == "colour") {
        std::int32_t index = 0;
        if (!(in >> index)) return Fail(2, where + ": expected a colour index");
        sheet->SetColourIndex(index);
      } else if (command == "sheet") {
        std::string name;
        std::getline(in >> std::ws, name);
        sheet->BeginSheet(name);
      } else if (command == "end") {
        sheet->EndReport();
      } else if (command == "report") {
        std::int32_t act = 0, metric = 0;
        if (!(in >> act >> metric)) return Fail(2, where + ": expected Act and Metric");
        kvorn::testing::WorkedExample example(act, metric);
        sheet->ActiveSheet();
        const kvorn::ReportStatistics st = kvorn::ComputeStatistics(example.problem, example.options);
        kvorn::WriteReport(*sheet, kvorn::testing::ReportResults(example.problem, example.options, st), st);
        sheet->EndReport();
      } else if (command == "fill") {
        std::int32_t rows = 0, columns = 0;
        if (!(in >> rows >> columns)) return Fail(2, where + ": expected rows and columns");
        std::uint64_t state = 88172645463325252ull;
        for (std::int32_t r = 0; r < rows; ++r)
          for (std::int32_t c = 0; c < columns; ++c) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            kvorn::WriteCell(*sheet, 100 + r, 1 + c, static_cast<double>(state >> 11) * 0x1.0p-53);
          }
      } else {
        return Fail(2, where + ": unknown command");
      }
    } catch (const kvorn::ReportError& e) {
      return Fail(3, where + ": " + e.what());
    }
  }
  return 0;
}
