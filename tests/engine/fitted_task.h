// A synthetic task fitted in place (Gauss-Newton, least squares), with the
// asymptotic standard deviations of its parameters, for the tests of what is
// computed after a fit.
#pragma once

#include <cmath>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "engine/synthetic.h"

namespace kvorn::synthetic {

struct Fitted {
  FitProblem problem;
  FitOptions options;
  std::vector<double> sd;  // sv, decimal logs
};

// The task must outlive the result (the problem borrows its arrays).
inline Fitted FitTask(Task& task, FitOptions options = DefaultOptions(1)) {
  Fitted f{task.Problem(), options, {}};
  SilentProgress quiet;
  PrepareFit(f.problem, f.options, quiet);
  const std::vector<double> cov = Covariance(f.problem);
  for (int t = 0; t < f.problem.sv; ++t) f.sd.push_back(std::sqrt(cov[static_cast<std::size_t>(t) * f.problem.sv + t]));
  return f;
}

}  // namespace kvorn::synthetic
