/*
 * Formats the values of a fit's progress as text, picking the record's member and its printf
 * format by field. The numbers go through one template that handles results of any length; the
 * format must suit the type passed, as nothing here checks it.
 */
#include "app/progress_text.h"

#include <cstdio>

namespace kvorn {
namespace {

// The first snprintf is bounded by the buffer, a longer text is formatted
// again into storage of the reported length.
template <class T>
std::string FormatText(const char* format, T value) {
  char buffer[256];
  const int needed = std::snprintf(buffer, sizeof buffer, format, value);
  if (needed < 0) return std::string();
  // The reported length leaves out the terminating null, so 255 characters still fit. 1e250 under
  // "%10f" needs 251 digits, the point and 6 decimals, 258 in all, and is formatted again.
  if (static_cast<std::size_t>(needed) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(needed));
  // The extra character gives snprintf room for its null; the resize drops it.
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

}  // namespace

std::string ProgressText(const char* format, int value) { return FormatText(format, value); }
std::string ProgressText(const char* format, double value) { return FormatText(format, value); }

std::string ProgressText(ProgressField field, const ProgressRecord& r) {
  switch (field) {
    case ProgressField::Iteration: return FormatText("%10d", r.iteration);
    case ProgressField::Criterion: return FormatText("%10g", r.criterion);
    case ProgressField::RelGrad: return FormatText("%10g", r.relative_gradient);
    case ProgressField::Method: return MethodName(r.method);
    case ProgressField::PercentOutliers: return FormatText("%10d", r.percent_outliers);
    case ProgressField::Status: return r.status;
    case ProgressField::ScaleCriterion: return FormatText("%10f", r.scale_criterion);
    case ProgressField::ScaleRelGrad: return FormatText("%10g", r.scale_relative_gradient);
    case ProgressField::ScaleIteration: return FormatText("%10d", r.scale_iteration);
    case ProgressField::Scale: return FormatText("%10f", r.scale);
  }
  // Reached only by a value outside the listed fields.
  return std::string();
}

}  // namespace kvorn
