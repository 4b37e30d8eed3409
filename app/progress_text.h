// The texts of a fit's progress as the progress display shows them: counts
// as "%10d", the criteria and gradients as "%10g", the scale criterion and
// the scale as "%10f", the status and the method's name as they are.
#pragma once

#include <string>

#include "engine/progress.h"

namespace kvorn {

// The text of `field` of `record`, whole however long it is (a criterion of
// 1e250 under "%10f" has more than 250 digits).
std::string ProgressText(ProgressField field, const ProgressRecord& record);

// `value` formatted by a printf format ("%10d", "%10f", "%10g"), whole
// however long it is.
std::string ProgressText(const char* format, int value);
std::string ProgressText(const char* format, double value);

}  // namespace kvorn
