// The minimisation driver: Newton or Gauss-Newton steps along a curved path
// theta(lambda) = theta0 - lambda (p + lambda q), a cubic line search with a
// sufficient-decrease test, the stopping test, and the outer iteration on the
// robust scale with its saved best. After the loop one more evaluation with
// plain weighted least-squares weights leaves the information matrix and the
// concentrations for the report.
#include "engine/minimize.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/evaluate.h"
#include "engine/robust.h"
#include "engine/step_limit.h"
#include "matvek.h"

namespace kvorn {
namespace {

// Formats one value for a progress field. The text is produced whole however
// long it is (a criterion of 1e250 under "%10f" has more than 250 digits):
// the first snprintf is bounded by the buffer, a longer text is formatted
// again into storage of the reported length.
template <class T>
std::string FormatText(const char* format, T value) {
  char buffer[256];
  const int needed = std::snprintf(buffer, sizeof buffer, format, value);
  if (needed < 0) return std::string();
  if (static_cast<std::size_t>(needed) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(needed));
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

// One evaluation by the chosen method: Gauss-Newton when Method is 1. The
// Newton evaluation applies the activity correction when Act is 1, so that
// the correction is applied exactly when ActivityApplies says so.
double Evaluate(FitContext& ctx, const EvalArgs& args, double* p, double* g, double* q, EvalWork& work) {
  if (ctx.Options->Method == 1) return EvalGN(ctx, args, p, g, work);
  return EvalNewton(ctx, args, p, g, q, work);
}

// Keeps Resid and Scale of the problem as they were while the final
// evaluation writes into a copy and runs at sigma = 1, also when it throws.
class FinalEvalSwap {
 public:
  FinalEvalSwap(FitProblem& problem, double* residCopy) : problem_(problem), resid_(problem.Resid), scale_(problem.Scale) {
    problem_.Resid = residCopy;
    problem_.Scale = 1.0;
  }
  ~FinalEvalSwap() {
    problem_.Resid = resid_;
    problem_.Scale = scale_;
  }
  FinalEvalSwap(const FinalEvalSwap&) = delete;
  FinalEvalSwap& operator=(const FinalEvalSwap&) = delete;

 private:
  FitProblem& problem_;
  double* resid_;
  double scale_;
};

}  // namespace

std::string ProgressText(const char* format, int value) { return FormatText(format, value); }
std::string ProgressText(const char* format, double value) { return FormatText(format, value); }

int StopTest(int sv, const double* g, const double* x, const double* x0, double f, double typeX, double typeF,
             double gradTol, double stepTol, int iter, int iterMax, double* relgrad) {
  if (iter < 2) return iter < iterMax ? kTermRunning : kTermIterLimit;

  const double fScale = std::fmax(std::fabs(f), typeF);
  double rg = 0.0;
  double rs = 0.0;
  for (int i = 0; i < sv; ++i) {
    const double xScale = std::fmax(std::fabs(x[i]), typeX);
    const double gi = std::fabs(g[i]) * xScale / fScale;
    const double si = std::fabs(x[i] - x0[i]) / xScale;
    // A value that is not a number makes the whole measure not a number, so
    // that neither test can pass on it.
    if (std::isnan(gi) || gi > rg) rg = gi;
    if (std::isnan(si) || si > rs) rs = si;
    if (std::isnan(rg) && std::isnan(rs)) break;
  }
  *relgrad = rg;

  int code = kTermRunning;
  if (rg <= gradTol)
    code = kTermGradient;
  else if (rs <= stepTol)
    code = kTermStep;
  return iter < iterMax ? code : kTermIterLimit;
}

double StepUpdate(double lambda, double f, double f0, double Z, double fprime) {
  const double lambda2 = lambda * lambda;
  const double lambda3 = lambda2 * lambda;
  const double a = ((Z + fprime) * lambda + 2.0 * (f0 - f)) / lambda3;
  const double b = 3.0 * (f - f0) / lambda2 - (2.0 * Z + fprime) / lambda;
  double t;
  if (a != 0.0)
    t = (std::sqrt(b * b - 3.0 * a * Z) - b) / (3.0 * a);
  else
    t = -Z / (2.0 * b);
  const double upper = 0.9 * lambda;
  const double lower = 0.01 * lambda;
  if (t > upper) t = upper;
  if (!(t >= lower)) t = lower;  // also when t is not a number
  return t;
}

FitOutcome Minimize(FitContext& ctx, Progress& progress) {
  FitOutcome outcome;
  FitProblem& P = *ctx.Problem;
  const FitOptions& O = *ctx.Options;
  const int sv = P.sv;
  const int s = P.s;
  const int n = P.n;
  const int l = P.l;
  const int svl = P.svl;
  const std::size_t N = static_cast<std::size_t>(n) * static_cast<std::size_t>(l);

  // The record may come from an earlier fit (the cross-validation runs the
  // engine twice per point): a stale code would keep the loop from running.
  P.Term = kTermRunning;

  std::vector<double> p(sv), g(sv), q(sv), x(sv), x0(sv), p0(sv), q0(sv), Ip(sv);
  std::vector<std::int32_t> compSpecies(P.m > 0 ? P.m : 0);

  // Start concentrations of every point.
  const std::size_t sn = static_cast<std::size_t>(s) * static_cast<std::size_t>(n);
  if (P.Conc != nullptr)
    for (std::size_t i = 0; i < sn; ++i) P.Conc[i] = 0.05;
  if (P.MolConc != nullptr)
    for (std::size_t i = 0; i < sn; ++i) P.MolConc[i] = 0.05;

  const double k = HuberConst(O.Metric * 0.01);
  const double beta = HuberBeta(k);
  const int dof = (n - svl) * l - sv;
  const double dofBeta = dof * beta;
  P.Scale = 0.0;
  ScaleState scaleState = InitialScaleState();
  int iter = 0;
  int inner = 0;  // iterations of the current inner minimisation
  int sit = 0;
  bool searching = false;
  double relgrad = 0.0;
  double lambda = 1.0, f0 = 0.0, Z = 0.0, Y = 0.0, X = 0.0;

  BuildCompSpecies(s, P.m, ctx.VTot, compSpecies.data());
  // The work arrays of every evaluation of this fit, the final one included.
  EvalWork work(P, O.Method != 1);
  EquilibriumTally tally;
  const EvalArgs args{compSpecies.data(), k, &P.Scale, dofBeta, &tally};
  // Counts every evaluation and what it met.
  auto evaluate = [&](const EvalArgs& a) {
    const double f = Evaluate(ctx, a, p.data(), g.data(), q.data(), work);
    ++outcome.evaluations;
    outcome.equilibrium_failures_during_fit += tally.failed_points;
    if (!std::isfinite(f)) ++outcome.nonfinite_evaluations;
    return f;
  };

  progress.SetText(ProgressField::PercentOutliers, FormatText("%10d", O.Metric));
  progress.SetText(ProgressField::Status, "Running");
  progress.SetText(ProgressField::Method, O.Method == 1 ? "Gauss-Newton" : "Newton");

  while (P.Term == kTermRunning) {
    ++iter;
    ++inner;
    P.Crit = evaluate(args);
    if (iter == 1) outcome.initial_criterion = P.Crit;
    if (O.IterMax == 0) break;

    // Long steps are shortened to MaxStep, measured by the square root of
    // the Euclidean norm.
    const double len = std::sqrt(NormV(sv, p.data()));
    if (O.MaxStep < len) MultVNum(sv, p.data(), O.MaxStep / len);
    LimitLogStep(sv, p.data(), q.data());
    const double sNow = -ScalProd(sv, p.data(), g.data());
    const double yNow = -ScalProd(sv, q.data(), g.data());

    if (searching) {
      if (P.Crit <= f0 + O.Alpha * lambda * (Z + lambda * (Y + X / 2.0))) {
        searching = false;
      } else {
        double slope = 0.0;
        for (int i = 0; i < sv; ++i) slope -= (p0[i] + 2.0 * lambda * q0[i]) * g[i];
        lambda = StepUpdate(lambda, P.Crit, f0, Z, slope);
      }
    }

    for (int i = 0; i < sv; ++i) x[i] = P.Beta[P.UC[i]];
    // Each inner minimisation tests its own steps: on its first pass x0 is
    // still the point the previous one stopped at, and a step test against
    // it would end the new minimisation before it moved. The limit counts
    // the iterations of all of them.
    P.Term = StopTest(sv, g.data(), x.data(), x0.data(), P.Crit, O.TypeX, O.TypeF, O.GradTol, O.StepTol, inner,
                      O.IterMax - iter + inner, &relgrad);

    if (!searching) {
      x0 = x;
      p0 = p;
      q0 = q;
      MultMV(sv, sv, P.InfoMat, p.data(), Ip.data());
      X = ScalProd(sv, p.data(), Ip.data());
      Z = sNow;
      Y = yNow;
      f0 = P.Crit;
      lambda = 1.0;
      searching = true;
    }

    // The trial point, on every pass: the parameters the fit returns are the
    // last trial point.
    for (int i = 0; i < sv; ++i) P.Beta[P.UC[i]] = x0[i] - lambda * (p0[i] + lambda * q0[i]);

    // A failed line search ends the inner minimisation only when nothing
    // else has: it must not hide the iteration limit.
    if (O.MinStep > lambda && P.Term == kTermRunning) P.Term = kTermLineSearch;

    progress.SetText(ProgressField::Iteration, FormatText("%10d", iter));
    progress.SetText(ProgressField::Criterion, FormatText("%10g", P.Crit));
    if (iter > 1) progress.SetText(ProgressField::RelGrad, FormatText("%10g", relgrad));

    if (P.Term != kTermRunning) {
      ++sit;
      searching = false;
      P.Scale = UpdateScale(P.Crit, P.Scale, P.Resid, static_cast<int>(N), k, dofBeta, scaleState);
      const double change = std::fabs(scaleState.sigmaSaved - P.Scale) / P.Scale;
      if (change > 0.01 && P.Term != kTermIterLimit) {
        P.Term = kTermRunning;
        inner = 0;
      }
      progress.SetText(ProgressField::ScaleRelGrad, FormatText("%10g", relgrad));
      progress.SetText(ProgressField::ScaleIteration, FormatText("%10d", sit));
      progress.SetText(ProgressField::ScaleCriterion, FormatText("%10f", P.Crit));
      progress.SetText(ProgressField::Scale, FormatText("%10f", P.Scale));
    }
  }

  outcome.iterations = O.IterMax == 0 ? 0 : iter;
  outcome.scale_iterations = sit;

  // The loop ends after moving to a trial point it has not evaluated (always
  // after a stop: the iteration limit, a failed line search, or the step
  // past a converged point). The criterion, the residuals and the fitted
  // factors must belong to the constants that are returned, so that point
  // is evaluated once more with the loop's weights.
  bool moved = false;
  for (int i = 0; i < sv; ++i) moved = moved || P.Beta[P.UC[i]] != x[i];
  if (O.IterMax > 0 && moved) {
    P.Crit = evaluate(args);
    outcome.reevaluated = true;
    progress.SetText(ProgressField::Criterion, FormatText("%10g", P.Crit));
  }
  outcome.final_criterion = P.Crit;

  // Final evaluation at the returned parameters with the weights of plain
  // weighted least squares (sigma 1, k the largest double). It writes into a
  // copy of Resid, and the fitted rows of Part are put back afterwards, so
  // that both keep the values of the last evaluation of the loop; its
  // criterion is discarded.
  {
    std::vector<double> residCopy(P.Resid, P.Resid + N);
    const std::size_t partCount = static_cast<std::size_t>(svl) * static_cast<std::size_t>(l);
    std::vector<double> partSaved(P.Part, P.Part + partCount);
    // Puts the fitted rows back also when the evaluation throws.
    struct RestoreRows {
      const std::vector<double>& saved;
      double* rows;
      ~RestoreRows() { CopyV(static_cast<int>(saved.size()), saved.data(), rows); }
    } restoreRows{partSaved, P.Part};
    FinalEvalSwap swap(P, residCopy.data());
    const EvalArgs finalArgs{compSpecies.data(), DBL_MAX, &P.Scale, static_cast<double>(dof), &tally};
    (void)evaluate(finalArgs);
    outcome.equilibrium = tally;
  }

  P.CovFactor = CovarianceFactor(P.Resid, static_cast<int>(N), dof, k, P.Scale);
  return outcome;
}

}  // namespace kvorn
