// The limits of the report workbook checked for a task before it is fitted.
#pragma once

#include "app/task_object.h"

namespace kvorn {

// Throws TaskError (RunRefused) when the workbook could not hold the report
// of the task (see report/workbook_limits.h): a sheet's rows or columns, or a
// name too long for a cell. Only for runs that write the workbook.
void RequireWorkbookFits(const TaskObject& task);

}  // namespace kvorn
