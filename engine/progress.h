// Progress of a fit: a record of numbers (the iteration, the criterion, the
// robust scale, ...) and the status, which the minimiser updates as it
// reaches them. Each view formats the record its own way (the terminal's
// status line, the automation server's notifications); the engine formats
// nothing.
#pragma once

#include <cstdint>
#include <string>

#include "engine/fit_method.h"

namespace kvorn {

// The fields of the record, in the order of the progress display.
enum class ProgressField {
  Iteration = 130,        // ProgressRecord::iteration
  Criterion = 131,        // ProgressRecord::criterion
  RelGrad = 132,          // ProgressRecord::relative_gradient
  Method = 133,           // ProgressRecord::method
  PercentOutliers = 134,  // ProgressRecord::percent_outliers
  Status = 135,           // ProgressRecord::status
  ScaleCriterion = 136,   // ProgressRecord::scale_criterion
  ScaleRelGrad = 137,     // ProgressRecord::scale_relative_gradient
  ScaleIteration = 138,   // ProgressRecord::scale_iteration
  Scale = 139             // ProgressRecord::scale
};

// The label shown beside a field ("Iteration:", "Status:", ...).
const char* ProgressLabel(ProgressField field);
// A short stable key for a field ("iteration", "status", ...), for machine views.
const char* ProgressKey(ProgressField field);

// The state of a fit as far as it has gone. A field holds its last value
// (0, or empty, until the minimiser first sets it).
struct ProgressRecord {
  std::string status;                    // "Running", then "Success" or the verdict (StatusText of the outcome)
  FitMethod method = FitMethod::Newton;  // the minimisation method
  std::int32_t percent_outliers = 0;     // the option Metric: percent of measurements the robust criterion may treat as outliers
  std::int32_t iteration = 0;            // iterations of the minimiser so far (1 at the first evaluation)
  double criterion = 0.0;                // the criterion at the latest evaluated point (units of the weighted property squared)
  double relative_gradient = 0.0;        // the scaled gradient of the stop test (set from the second iteration on)
  std::int32_t scale_iteration = 0;      // updates of the robust scale so far
  double scale_criterion = 0.0;          // the criterion at the latest scale update
  double scale_relative_gradient = 0.0;  // the scaled gradient at the latest scale update
  double scale = 0.0;                    // the robust scale sigma after the latest update (weighted property units)
};

class Progress {
 public:
  virtual ~Progress() = default;

  // The engine's updates: each sets one field of the record and shows it.
  void SetStatus(const std::string& status);
  void SetMethod(FitMethod method);
  // A numeric field (every field but Status and Method); the counts take
  // `value` as an integer.
  void Set(ProgressField field, double value);

  const ProgressRecord& record() const { return record_; }

 protected:
  // `field` of `record` has just been set; `record` holds every field set so far.
  virtual void Changed(ProgressField field, const ProgressRecord& record) = 0;

 private:
  ProgressRecord record_;
};

// Shows nothing (tests, cross-validation runs that want no display).
class SilentProgress final : public Progress {
 protected:
  void Changed(ProgressField, const ProgressRecord&) override {}
};

}  // namespace kvorn
