// The verdict on a finished fit: a result is a success only when every number
// the report shows is finite, the equilibria of the reported constants
// converged and the data determine every refined constant.
#include "engine/fit_outcome.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/fit_options.h"
#include "matvek.h"

namespace kvorn {
namespace {

// The largest standard deviation, in decimal log units, along a direction of
// the refined constants that still counts as determined: the same limit the
// report's determinability applies (report/determinability.h, sd_limit).
constexpr double kUndeterminedSd = 1.0;

std::string Number(double v) { return NumberText(v, 3); }

std::string ConstantName(const FitProblem& P, int t, const ModelNames& names) {
  return "the constant of " + SpeciesText(names, P.UC[t]) + " (refined parameter " + std::to_string(t) + ")";
}

bool Fail(FitOutcome& outcome, FitStatus status, std::string reason) {
  outcome.status = status;
  outcome.reason = std::move(reason);
  return false;
}

// The criterion, the constants, the residuals, the information matrix and
// the covariance factor.
bool CheckFinite(const FitProblem& P, const ModelNames& names, FitOutcome& outcome) {
  // Without degrees of freedom (nothing refined, every measurement taken by
  // the factors: the option checks refuse it whenever constants are refined)
  // the criterion and the residuals have no scale and are not judged.
  const long long dof = DegreesOfFreedom(FitSize{P.n, P.l, P.sv, P.svl, P.W});
  if (dof <= 0) return true;
  if (!std::isfinite(P.Crit))
    return Fail(outcome, FitStatus::kNotFinite, "the criterion is " + Number(P.Crit) + ", not a finite number");
  for (int t = 0; t < P.sv; ++t)
    if (!std::isfinite(P.Beta[P.UC[t]]))
      return Fail(outcome, FitStatus::kNotFinite,
                  ConstantName(P, t, names) + " is " + Number(P.Beta[P.UC[t]]) + ", not a finite number");
  const std::size_t N = static_cast<std::size_t>(P.n) * static_cast<std::size_t>(P.l);
  for (std::size_t e = 0; e < N; ++e)
    if (!std::isfinite(P.Resid[e]))
      return Fail(outcome, FitStatus::kNotFinite,
                  "the residual of point " + std::to_string(e / P.l) + ", channel " + std::to_string(e % P.l) +
                      " is " + Number(P.Resid[e]) + ", not a finite number");
  const std::size_t sq = static_cast<std::size_t>(P.sv) * static_cast<std::size_t>(P.sv);
  for (std::size_t e = 0; e < sq; ++e)
    if (!std::isfinite(P.InfoMat[e]))
      return Fail(outcome, FitStatus::kNotFinite,
                  "the information matrix of the constants holds " + Number(P.InfoMat[e]) + ", not a finite number");
  if (P.sv > 0 && !std::isfinite(P.CovFactor))
    return Fail(outcome, FitStatus::kNotFinite,
                "the variance factor of the covariance matrix is " + Number(P.CovFactor) + ", not a finite number");
  return true;
}

bool CheckEquilibria(const FitOutcome& in, FitOutcome& outcome) {
  const EquilibriumTally& e = in.equilibrium;
  if (e.failed_points == 0) return true;
  std::string reason = "the equilibrium of point " + std::to_string(e.worst_point) +
                       " did not converge at the reported constants (mass-balance error " + Number(e.worst_error) +
                       " of the largest total)";
  if (e.failed_points > 1) reason += ", nor that of " + std::to_string(e.failed_points - 1) + " other point(s)";
  return Fail(outcome, FitStatus::kEquilibrium, reason);
}

// Whether refined parameter t enters some constant (a nonzero column of VC):
// a species that follows others keeps a slot whose parameter has no effect,
// and such a slot is no constant to determine.
bool Used(const FitProblem& P, int t) {
  for (int r = 0; r < P.sv; ++r)
    if (P.VC[static_cast<std::size_t>(r) * P.sv + t] != 0.0) return true;
  return false;
}

// Zero rows of the information matrix, and the ratio of its extreme
// eigenvalues (in absolute value: the Newton method leaves the Hessian),
// over the parameters that enter some constant.
bool CheckDetermined(const FitProblem& P, const ModelNames& names, FitOutcome& outcome) {
  outcome.insensitive.clear();
  outcome.conditioning = 1.0;
  std::vector<int> used;
  for (int t = 0; t < P.sv; ++t)
    if (P.VC == nullptr || Used(P, t)) used.push_back(t);
  const int sv = static_cast<int>(used.size());
  if (sv == 0) return true;
  const std::size_t sq = static_cast<std::size_t>(sv) * static_cast<std::size_t>(sv);
  std::vector<double> info(sq);
  for (int a = 0; a < sv; ++a)
    for (int b = 0; b < sv; ++b)
      info[static_cast<std::size_t>(a) * sv + b] = P.InfoMat[static_cast<std::size_t>(used[a]) * P.sv + used[b]];
  for (int a = 0; a < sv; ++a)
    if (info[static_cast<std::size_t>(a) * sv + a] == 0.0) outcome.insensitive.push_back(used[a]);

  std::vector<double> d(sv), e(sv), Z(sq);
  Tred(sv, info.data(), d.data(), e.data(), Z.data());
  ImTql(sv, d.data(), e.data(), Z.data());
  double largest = 0.0, smallest = INFINITY;
  int weakest = 0;
  for (int a = 0; a < sv; ++a) {
    const double v = std::fabs(d[a]);
    largest = std::fmax(largest, v);
    if (v < smallest) {
      smallest = v;
      weakest = a;
    }
  }
  outcome.conditioning = largest > 0.0 ? smallest / largest : 0.0;

  if (!outcome.insensitive.empty()) {
    const int t = outcome.insensitive.front();
    std::string reason = "the data do not depend on " + ConstantName(P, t, names) + ": its row of the information matrix is 0";
    if (outcome.insensitive.size() > 1)
      reason += ", as are those of " + std::to_string(outcome.insensitive.size() - 1) + " other constant(s)";
    return Fail(outcome, FitStatus::kUndetermined, reason);
  }
  if (!(outcome.conditioning >= kUndeterminedShare)) {
    // The constant with the largest part in the direction the data leave open.
    int t = 0;
    for (int a = 1; a < sv; ++a)
      if (std::fabs(Z[static_cast<std::size_t>(a) * sv + weakest]) > std::fabs(Z[static_cast<std::size_t>(t) * sv + weakest]))
        t = a;
    return Fail(outcome, FitStatus::kUndetermined,
                "the data cannot determine the refined constants: the smallest eigenvalue of the information matrix "
                "is " + Number(outcome.conditioning) + " of the largest (below " + Number(kUndeterminedShare) +
                    "); " + ConstantName(P, used[t], names) + " has the largest part in the undetermined combination");
  }
  return true;
}

}  // namespace

void JudgeFit(const FitProblem& P, FitOutcome& outcome, const ModelNames& names) {
  outcome.status = FitStatus::kSuccess;
  outcome.reason.clear();
  outcome.termination = TerminationOf(P.Term);
  outcome.refined = P.sv;
  // The equilibria first: a failed solve is the cause of most values that
  // are not numbers.
  if (!CheckEquilibria(outcome, outcome)) return;
  if (!CheckFinite(P, names, outcome)) return;
  CheckDetermined(P, names, outcome);
}

void JudgeVariances(const FitProblem& P, std::span<const double> covariance, std::span<const double> w,
                    std::span<const double> V, const std::vector<std::string>& names, FitOutcome& outcome) {
  const std::size_t sv = P.sv > 0 ? static_cast<std::size_t>(P.sv) : 0;
  if (!outcome.success() || sv == 0 || DegreesOfFreedom(FitSize{P.n, P.l, P.sv, P.svl, P.W}) <= 0) return;
  if (covariance.size() < sv * sv || w.size() < sv || V.size() < sv * sv) return;
  for (std::size_t t = 0; t < sv; ++t) {
    if (P.VC != nullptr && !Used(P, static_cast<int>(t))) continue;  // a slot without effect
    const std::string name = t < names.size() ? names[t] : "refined parameter " + std::to_string(t);
    const double variance = covariance[t * sv + t];
    double reference = 0.0;
    for (std::size_t k = 0; k < sv; ++k) {
      const double v = V[t * sv + k];
      if (v != 0.0) reference += w[k] > 0.0 ? v * v / w[k] : INFINITY;
    }
    reference *= P.CovFactor;
    if (!(variance > 0.0) || !std::isfinite(variance)) {
      Fail(outcome, FitStatus::kUndetermined,
           "the variance of " + name + " is " + Number(variance) +
               ", not a positive number (the singular values of the information matrix give a standard deviation "
               "of " + Number(std::sqrt(reference)) + "): the data do not determine it at the reported constants");
      return;
    }
    const double sd = std::sqrt(variance), expected = std::sqrt(reference);
    if (!(std::fabs(sd - expected) <= 1e-3 * expected)) {
      Fail(outcome, FitStatus::kUndetermined,
           "the standard deviation of " + name + " from the covariance matrix (" + Number(sd) +
               ") disagrees with the one the singular values of the information matrix give (" + Number(expected) +
               "): the data do not determine it at the reported constants");
      return;
    }
  }
  // A direction of the constants along which the standard deviation exceeds
  // a log unit is one the data leave open, whatever the eigenvalues' ratio
  // (a single constant has no ratio to fall): the report's determinability
  // says "not determined" for it, and the verdict must agree. Directions
  // that lie in slots without effect are no constants to determine.
  for (std::size_t k = 0; k < sv; ++k) {
    double unused = 0.0;
    std::size_t largest = 0;
    for (std::size_t t = 0; t < sv; ++t) {
      const double v = V[t * sv + k];
      if (P.VC != nullptr && !Used(P, static_cast<int>(t))) unused += v * v;
      if (std::fabs(v) > std::fabs(V[largest * sv + k])) largest = t;
    }
    if (unused > 0.5) continue;
    const double sd = w[k] > 0.0 ? std::sqrt(P.CovFactor / w[k]) : INFINITY;
    if (sd <= kUndeterminedSd) continue;
    const std::string name = largest < names.size() ? names[largest] : "refined parameter " + std::to_string(largest);
    Fail(outcome, FitStatus::kUndetermined,
         "the data cannot determine the refined constants: the standard deviation along a combination of them is " +
             Number(sd) + " log units (above " + Number(kUndeterminedSd) + "); " + name +
             " has the largest part in it");
    return;
  }
}

Termination TerminationOf(std::int32_t code) {
  return code >= kTermGradient && code <= kTermLineSearch ? static_cast<Termination>(code) : Termination::kNone;
}

const char* TerminationMessage(Termination termination) {
  switch (termination) {
    case Termination::kGradient:
      return "The norm of scaled gradient is less than minimum relative value of gradient. The solution seems "
             "to be a point of local minimum of criterion if minimum relative value of gradient is not too large.";
    case Termination::kStep:
      return "The distance between last two steps is less then min. relative value of step. The solution can be "
             "local minimum of criterion, but the convergence is likely to be slow or min. relative value of "
             "step is too large.";
    case Termination::kIterationLimit: return "Maximum number of iterations has been reached.";
    case Termination::kLineSearch:
      return "At the last step of minimization it is impossible to find a point with the value of criterion "
             "less than the current one. Either the solution is local minimum of criterion or the min. value of "
             "step is too large.";
    default: return nullptr;
  }
}

const char* TerminationMessage(std::int32_t code) { return TerminationMessage(TerminationOf(code)); }

const char* TerminationName(Termination termination) {
  switch (termination) {
    case Termination::kGradient: return "gradient";
    case Termination::kStep: return "step";
    case Termination::kIterationLimit: return "iteration limit";
    case Termination::kLineSearch: return "line search";
    default: return "none";
  }
}

const char* TerminationInWords(Termination termination) {
  switch (termination) {
    case Termination::kGradient: return "converged: the scaled gradient fell below its tolerance (GradTol)";
    case Termination::kStep: return "converged: the steps became shorter than their tolerance (StepTol)";
    case Termination::kIterationLimit:
      return "stopped: the iteration limit (IterMax) was reached before convergence";
    case Termination::kLineSearch:
      return "stopped: the line search found no better point above the minimum step (MinStep)";
    default:
      return "no minimisation ran (IterMax 0 or nothing to refine): the model evaluated at the given constants";
  }
}

const char* FitOutcome::StatusWord() const {
  if (status == FitStatus::kRunning) return "running";
  if (!usable()) return "failed";
  return !converged() && refined > 0 ? "not converged" : "success";
}

std::string FitOutcome::Message() const { return StatusText(*this); }

std::string StatusText(const FitOutcome& outcome) {
  switch (outcome.status) {
    case FitStatus::kRunning: return "Running";
    case FitStatus::kSuccess:
      if (outcome.termination == Termination::kIterationLimit)
        return std::string(kNotConvergedPrefix) + "the iteration limit (IterMax) was reached";
      if (outcome.termination == Termination::kLineSearch)
        return std::string(kNotConvergedPrefix) + "the line search found no better point above MinStep";
      return "Success";
    default: return kFailedPrefix + outcome.reason;
  }
}

FitOutcome JudgeLeaveOneOut(const std::vector<FitOutcome>& fits) {
  FitOutcome verdict;
  verdict.status = FitStatus::kSuccess;
  std::vector<std::size_t> failed;
  for (std::size_t p = 0; p < fits.size(); ++p) {
    verdict.evaluations += fits[p].evaluations;
    verdict.iterations += fits[p].iterations;
    if (!fits[p].usable()) failed.push_back(p);
  }
  if (failed.empty()) return verdict;
  const FitOutcome& first = fits[failed.front()];
  std::string reason = "the fit without point " + std::to_string(failed.front()) + " failed: " + first.reason;
  if (failed.size() > 1) {
    reason += "; so did " + std::to_string(failed.size() - 1) + " other fit(s), without point(s)";
    for (std::size_t k = 1; k < failed.size() && k <= 10; ++k) reason += (k == 1 ? " " : ", ") + std::to_string(failed[k]);
    if (failed.size() > 11) reason += ", ...";
  }
  Fail(verdict, first.status, std::move(reason));
  return verdict;
}

}  // namespace kvorn
