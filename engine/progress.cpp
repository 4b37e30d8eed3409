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
    case ProgressField::ScaleCriterion: return "Criterion Function:";
    case ProgressField::ScaleRelGrad: return "Relative Gradient:";
    case ProgressField::ScaleIteration: return "Iteration on scale:";
    case ProgressField::Scale: return "Scale's parameter:";
  }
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
    case ProgressField::ScaleCriterion: return "scale_criterion";
    case ProgressField::ScaleRelGrad: return "scale_relative_gradient";
    case ProgressField::ScaleIteration: return "scale_iteration";
    case ProgressField::Scale: return "scale";
  }
  return "";
}

}  // namespace kvorn
