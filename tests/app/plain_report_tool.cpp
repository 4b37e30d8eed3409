// Fits a task file and writes its workbook with the report layout alone: the
// report sheet as the layout writes it, without the figures (charts, data
// sheet, labels, notes, number formats). The end-to-end tests compare it with
// the workbook of `kvorn run` to show that no report cell moved.
//   plain_report_tool TASK.json OUT.xlsx
#include <cstdio>
#include <exception>

#include "app/run.h"
#include "app/task_file.h"
#include "report/xlsx_sheet.h"

namespace {

// Every operation goes to the xlsx target but the figures.
class LayoutOnly final : public kvorn::Sheet {
 public:
  explicit LayoutOnly(const char* path) : target_(path) {}
  void ActiveSheet() override { target_.ActiveSheet(); }
  void CellAt(std::int32_t row, std::int32_t column) override { target_.CellAt(row, column); }
  void CellNamed(std::string_view name) override { target_.CellNamed(name); }
  void WriteText(std::string_view text) override { target_.WriteText(text); }
  void WriteNumber(double value) override { target_.WriteNumber(value); }
  void WriteInteger(std::int32_t value) override { target_.WriteInteger(value); }
  void SetBold() override { target_.SetBold(); }
  void SetColourIndex(std::int32_t index) override { target_.SetColourIndex(index); }
  void EndReport() override { target_.EndReport(); }

 private:
  kvorn::XlsxSheet target_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plain_report_tool TASK.json OUT.xlsx\n");
    return 2;
  }
  try {
    kvorn::TaskObject task;
    kvorn::LoadTaskFile(argv[1], task);
    LayoutOnly sheet(argv[2]);
    kvorn::SilentProgress progress;
    kvorn::RunTask(task, sheet, progress);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plain_report_tool: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
