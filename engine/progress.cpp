/*
 * Gives the progress fields their display texts and machine keys, and stores new values in the
 * record. Each setter writes the record first and then calls the virtual Changed on the caller's
 * thread, so a view already finds the new value in place. Nothing is compared with the old value,
 * so setting the same value twice notifies twice.
 */
#include "engine/progress.h"

namespace kvorn {

const char* ProgressLabel(ProgressField field) {
  switch (field) {
    case ProgressField::Iteration: return "Iteration:";
    case ProgressField::Criterion: return "Criterion Function:";
    case ProgressField::RelGrad: return "Relative Gradient:";
    case ProgressField::Method: return "Method:";
    case ProgressField::PercentOutliers: return "Percent of outliers:";
    case ProgressField::Status: return "Status:";
    // Same text as Criterion, and ScaleRelGrad repeats RelGrad, so a label alone does not identify
    // a field.
    case ProgressField::ScaleCriterion: return "Criterion Function:";
    case ProgressField::ScaleRelGrad: return "Relative Gradient:";
    case ProgressField::ScaleIteration: return "Iteration on scale:";
    case ProgressField::Scale: return "Scale's parameter:";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; the result is still a
  // valid C string.
  return "";
}

const char* ProgressKey(ProgressField field) {
  switch (field) {
    case ProgressField::Iteration: return "iteration";
    case ProgressField::Criterion: return "criterion";
    case ProgressField::RelGrad: return "relative_gradient";
    case ProgressField::Method: return "method";
    case ProgressField::PercentOutliers: return "percent_outliers";
    case ProgressField::Status: return "status";
    // Unlike the labels, the keys are all distinct.
    case ProgressField::ScaleCriterion: return "scale_criterion";
    case ProgressField::ScaleRelGrad: return "scale_relative_gradient";
    case ProgressField::ScaleIteration: return "scale_iteration";
    case ProgressField::Scale: return "scale";
  }
  return "";
}

void Progress::SetStatus(const std::string& status) {
  record_.status = status;
  Changed(ProgressField::Status, record_);
}

void Progress::SetMethod(FitMethod method) {
  record_.method = method;
  Changed(ProgressField::Method, record_);
}

void Progress::Set(ProgressField field, double value) {
  ProgressRecord& r = record_;
  switch (field) {
    // The cast drops the fraction, so 12.9 is stored as 12; the value must fit in 32 bits.
    case ProgressField::Iteration: r.iteration = static_cast<std::int32_t>(value); break;
    case ProgressField::Criterion: r.criterion = value; break;
    case ProgressField::RelGrad: r.relative_gradient = value; break;
    case ProgressField::PercentOutliers: r.percent_outliers = static_cast<std::int32_t>(value); break;
    case ProgressField::ScaleCriterion: r.scale_criterion = value; break;
    case ProgressField::ScaleRelGrad: r.scale_relative_gradient = value; break;
    case ProgressField::ScaleIteration: r.scale_iteration = static_cast<std::int32_t>(value); break;
    case ProgressField::Scale: r.scale = value; break;
    case ProgressField::Status:
    // Returns before Changed, so the record stays as it was and no view is notified.
    case ProgressField::Method: return;  // texts: SetStatus, SetMethod
  }
  Changed(field, r);
}

}  // namespace kvorn
