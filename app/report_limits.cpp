/*
 * Turns a task's dimensions, names and settings into the shape of its report workbook and throws a
 * RunRefused TaskError when the limit check returns a problem text.
 */
#include "app/report_limits.h"

#include "app/task_error.h"
#include "engine/fit_method.h"
#include "report/workbook_limits.h"

namespace kvorn {

void RequireWorkbookFits(const TaskObject& t) {
  WorkbookShape shape{.s = t.s, .m = t.m, .n = t.n, .l = t.l, .sv = t.sv, .cross = t.Cross != 0,
                      .activity = ActivityApplies(t.Act, DecodeMethod(t.Method)), .influence = t.Influence != 0,
                      .drawn_channels = t.charts.channels.size(), .labels = &t.labels, .stoichiometry = {}};
  const auto V = t.RealArray(TaskArrayId::V).elements;
  // V may hold fewer than s x m elements here, for example 4 where s = 3 and m = 2 need 6. The
  // stoichiometry then stays empty, because taking a subspan past the end is undefined.
  if (V.size() >= static_cast<std::size_t>(t.s) * static_cast<std::size_t>(t.m))
    shape.stoichiometry = V.subspan(0, static_cast<std::size_t>(t.s) * static_cast<std::size_t>(t.m));
  if (const std::string problem = WorkbookLimitProblem(shape); !problem.empty())
    throw TaskError(ErrorKind::RunRefused, "Run refused: the report workbook cannot hold this task: " + problem +
                                               " (kvorn run --no-workbook writes the results file only)");
}

}  // namespace kvorn
