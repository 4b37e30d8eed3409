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

#include "engine/fit_options.h"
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

// Where the minimiser stopped; the values are the termination codes of
// FitProblem::Term (TermCode), as the results file and the clients see them.
enum class Termination : std::int32_t {
  kNone = 0,            // no minimisation ran (IterMax 0, nothing refined, a cross-validation) or it is running
  kGradient = 1,        // converged: the relative gradient fell below GradTol
  kStep = 2,            // converged: the relative step fell below StepTol
  kIterationLimit = 3,  // stopped at IterMax before converging
  kLineSearch = 4       // stopped: the line search found no better point above MinStep
};

// The termination of a code of FitProblem::Term; an unknown code is kNone.
Termination TerminationOf(std::int32_t code);
// The texts of a termination, every one of them here: the report's message
// (cell A1 and the summary's first line; null for kNone), a short name for
// tables ("gradient", "step", "iteration limit", "line search", "none") and
// the phrase of the Summary sheet ("converged: the scaled gradient fell below
// its tolerance (GradTol)", ...).
const char* TerminationMessage(Termination termination);
const char* TerminationMessage(std::int32_t code);
const char* TerminationName(Termination termination);
const char* TerminationInWords(Termination termination);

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
  // Where the minimiser stopped: a fit that stopped at the iteration limit or
  // in the line search has not converged, even when its results are finite
  // and determined.
  Termination termination = Termination::kNone;
  // Refined constants of the fit (sv): a fit that refined some and did not
  // converge (stopped early, or IterMax 0) is "not converged".
  std::int32_t refined = 0;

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

  // The judged numbers can be used: finite, at converged equilibria, every
  // refined constant determined (the fit may still have stopped early).
  bool usable() const { return status == FitStatus::kSuccess; }
  // The minimiser stopped at what looks like a minimum (gradient or step).
  bool converged() const { return termination == Termination::kGradient || termination == Termination::kStep; }
  // The exit status and the client's error follow usable().
  bool success() const { return usable(); }
  // The status in words for the results file and the batch summary:
  // "running", "failed", "not converged" (usable, constants refined, not
  // converged) or "success".
  const char* StatusWord() const;
  // The progress status and the summary's verdict (StatusText).
  std::string Message() const;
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
// The constants are named by their species when `names` gives them.
void JudgeFit(const FitProblem& problem, FitOutcome& outcome, const ModelNames& names = {});

// After the statistics of a fit that JudgeFit found a success: the variance
// of each refined constant (the diagonal of covariance, sv x sv, decimal log
// units squared) must be a positive number and agree with the one the
// singular values (sv) and right singular vectors (sv x sv, column k for
// value k) of the information matrix give, CovFactor * sum_k V_tk^2 / s_k
// (to 1e-3 of the standard deviation; a singular value of 0 gives an
// infinite variance); otherwise the status becomes kUndetermined with the
// reason naming the constant (names[t], else "refined parameter t"). A
// negative or missing variance, or a standard deviation of 0 for a constant
// the data leave open, is never a success; nor is a direction of the
// constants (a singular vector) along which the standard deviation,
// sqrt(CovFactor / s_k), exceeds one log unit, the limit the report's
// determinability applies (a single refined constant has no eigenvalue
// ratio for JudgeFit to find too small).
void JudgeVariances(const FitProblem& problem, std::span<const double> covariance,
                    std::span<const double> singular_values, std::span<const double> vectors,
                    const std::vector<std::string>& names, FitOutcome& outcome);

// The text of the progress status: "Running", "Success", kFailedPrefix and
// the reason, or kNotConvergedPrefix and where the minimiser stopped (a fit
// that stopped before converging never says "Success").
inline constexpr const char* kFailedPrefix = "Failed: ";
inline constexpr const char* kNotConvergedPrefix = "Not converged: ";
std::string StatusText(const FitOutcome& outcome);

// The verdict on a cross-validation from the outcomes of its fits, one per
// point left out (in point order): a success when every fit is; otherwise the
// status of the first failed fit, and a reason that names it, counts the
// others and lists their points (at most ten).
FitOutcome JudgeLeaveOneOut(const std::vector<FitOutcome>& fits);

}  // namespace kvorn
