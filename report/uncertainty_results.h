// What the uncertainty analysis of a single fit leaves, as plain data:
// determinability (always), and the profile intervals, bootstrap and
// leave-one-out influence when the task asked for them. The results file,
// the Summary sheet and the influence chart read it; report/fit_uncertainty.h
// makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/uncertainty.h"
#include "report/determinability.h"

namespace kvorn {

// The influence of each point on the constants, from the leave-one-out fits
// (the fits of the cross-validation: without each point, then all points
// evaluated at those constants).
struct PointInfluence {
  std::int32_t n = 0, l = 0, sv = 0;
  std::vector<double> params;         // n x sv constants fitted without each point (decimal logs)
  std::vector<double> held_out;       // n x l residuals of the left-out point at those constants
  std::vector<double> influence;      // n x sv shift of each constant in units of its sd
  std::vector<std::uint8_t> flagged;  // n: some |influence| above the limit
  double limit = 0.0;                 // the limit used
  double prediction_rms = 0.0;        // root mean square of the held-out residuals with nonzero weight
};

// The analysis of one single fit. Parameters are indexed as the refined
// constants (UC order), sv of them.
struct FitUncertainty {
  std::vector<std::string> names;  // sv parameter names ("log β(ML)")
  Determinability determinability;  // always made: from the singular values of the information matrix
  std::optional<ProfileResult> profile;      // profile intervals, when asked (Profile 1)
  std::optional<BootstrapResult> bootstrap;  // bootstrap or Monte Carlo replicates, when asked (Bootstrap 1 or 2)
  std::optional<PointInfluence> influence;   // leave-one-out influence, when asked (Influence 1)
  std::vector<std::string> failures;  // parts of the analysis that could not be made, and why
};

}  // namespace kvorn
