// What happened in a fit, beside the fixed layout of FitProblem: how much
// work it took, how the criterion moved, the numerical trouble it met and
// whether its result can be trusted. The minimiser fills it; Run, the
// summary and the report read it.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/fit_records.h"

namespace kvorn {

// Points whose equilibrium did not converge in one evaluation.
struct EquilibriumTally {
  std::int32_t failed_points = 0;  // points whose solve hit its iteration limit or met NaN
  std::int32_t worst_point = -1;   // 0-based point of the largest mass-balance error among them; -1: none
  double worst_error = 0.0;        // that error, relative to the point's largest total (NaN counts as worst)

  void Add(std::int32_t point, double error) {
    ++failed_points;
    const bool worse = worst_point < 0 || std::isnan(error) || (!std::isnan(worst_error) && error > worst_error);
    if (worse) {
      worst_point = point;
      worst_error = error;
    }
  }
};

// How a fit ended.
enum class FitStatus : std::int32_t {
  kRunning = 0,        // not finished (only during the fit)
  kSuccess = 1,        // finite results at a point whose equilibria all converged, every constant determined
  kNotFinite = 2,      // the criterion, a constant, a residual or the covariance factor is not finite
  kEquilibrium = 3,    // the equilibrium of some point did not converge at the reported constants
  kUndetermined = 4    // the data cannot determine a refined constant (information matrix singular)
};

struct FitOutcome {
  FitStatus status = FitStatus::kRunning;
  // Why the fit failed, naming the point or the constant; empty on success.
  std::string reason;

  std::int32_t evaluations = 0;       // evaluations of the criterion, the final one included
  std::int32_t cost_evaluations = 0;  // of them, evaluations of the criterion alone (trial points, no derivatives)
  std::int32_t iterations = 0;        // iterations of the minimiser over all scale iterations
  std::int32_t scale_iterations = 0;  // inner minimisations ended (updates of the scale)
  double initial_criterion = 0.0;     // criterion at the start values (first evaluation)
  double final_criterion = 0.0;       // criterion at the reported constants (FitProblem::Crit)
  // True when the loop ended on a point it had not evaluated (an iteration or
  // line-search limit) and the reported constants were evaluated once more.
  bool reevaluated = false;
  // The minimiser's termination code (TermCode of fit_records.h): a fit that
  // stopped at the iteration limit or in the line search has not converged,
  // even when its results are finite and determined.
  std::int32_t term = 0;

  // Equilibria at the reported constants (the final evaluation).
  EquilibriumTally equilibrium;
  // Points whose equilibrium failed, summed over every evaluation of the fit
  // (trial points of the line search included).
  std::int32_t equilibrium_failures_during_fit = 0;
  // Evaluations whose criterion was not a finite number.
  std::int32_t nonfinite_evaluations = 0;

  // Refined parameters (0-based, client's order) with no influence on the
  // data: zero diagonal of the information matrix at the reported constants.
  std::vector<std::int32_t> insensitive;
  // Smallest singular value of the information matrix over its largest (1
  // with one parameter; 0 when singular; NaN when not finite; 1 when sv = 0).
  double conditioning = 1.0;

  bool success() const { return status == FitStatus::kSuccess; }
};

// The smallest share of the largest singular value of the information matrix
// at which the refined constants still count as determined. Below it the
// standard deviation of some combination of constants is 10^4 times that of
// the best determined one or more, beyond what the step of the Gauss-Newton
// method resolves (its cut is 1e-4 of the Jacobian's norm, 1e-8 of J^T J).
inline constexpr double kUndeterminedShare = 1e-8;

// Sets the status and the reason of a finished fit from the problem as the
// fit preparation leaves it (the client's order, layouts and decimal logs)
// and the equilibria of the final evaluation already in the outcome; fills
// insensitive and conditioning. The checks in order: the equilibria of the
// reported constants, finite criterion, constants, residuals, information
// matrix and covariance factor, then that the data determine every refined
// constant (no zero row of the information matrix, smallest eigenvalue in
// absolute value at least kUndeterminedShare of the largest).
void JudgeFit(const FitProblem& problem, FitOutcome& outcome);

// After the statistics of a fit that JudgeFit found a success: the variance
// of each refined constant (the diagonal of covariance, sv x sv, decimal log
// units squared) must be a positive number and agree with the one the
// singular values (sv) and right singular vectors (sv x sv, column k for
// value k) of the information matrix give, CovFactor * sum_k V_tk^2 / s_k
// (to 1e-3 of the standard deviation; a singular value of 0 gives an
// infinite variance); otherwise the status becomes kUndetermined with the
// reason naming the constant (names[t], else "refined parameter t"). A
// negative or missing variance, or a standard deviation of 0 for a constant
// the data leave open, is never a success.
void JudgeVariances(const FitProblem& problem, std::span<const double> covariance,
                    std::span<const double> singular_values, std::span<const double> vectors,
                    const std::vector<std::string>& names, FitOutcome& outcome);

// The text of the progress status: "Running", "Success", kFailedPrefix and
// the reason, or kNotConvergedPrefix and where the minimiser stopped (a fit
// that stopped before converging never says "Success").
inline constexpr const char* kFailedPrefix = "Failed: ";
inline constexpr const char* kNotConvergedPrefix = "Not converged: ";
std::string StatusText(const FitOutcome& outcome);

}  // namespace kvorn
