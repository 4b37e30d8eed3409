// Progress of a fit: the fields of the progress display, each set to a text
// at the moments the minimiser reaches them.
#pragma once

#include <string>

namespace kvorn {

enum class ProgressField {
  Iteration = 130,        // "%10d"
  Criterion = 131,        // "%10g"
  RelGrad = 132,          // "%10g"
  Method = 133,           // "Gauss-Newton" or "Newton"
  PercentOutliers = 134,  // "%10d"
  Status = 135,           // "Running", then "Success"
  ScaleCriterion = 136,   // "%10f"
  ScaleRelGrad = 137,     // "%10g"
  ScaleIteration = 138,   // "%10d"
  Scale = 139             // "%10f"
};

// The label shown beside a field ("Iteration:", "Status:", ...).
const char* ProgressLabel(ProgressField field);
// A short stable key for a field ("iteration", "status", ...), for machine views.
const char* ProgressKey(ProgressField field);

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void SetText(ProgressField field, const std::string& text) = 0;
};

// Shows nothing (tests, cross-validation runs that want no display).
class SilentProgress final : public Progress {
 public:
  void SetText(ProgressField, const std::string&) override {}
};

}  // namespace kvorn
