// The Gauss-Newton evaluation as it was first written: the whole weighted
// Jacobian (N x sv) built point by point, then one least-squares solve of
// the N x sv system. The evaluation (engine/evaluate.cpp) builds and folds
// the Jacobian one channel at a time into its triangular factor; this is the
// oracle it is checked against. Memory O(N sv).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/evaluate.h"
#include "engine/robust.h"
#include "matvek.h"
#include "tests/engine/newton_oracle.h"

namespace kvorn::oracle {

// Evaluates the robust criterion at the current constants and derives from it the step p, the
// gradient g and the information matrix. Concentrations come first, then the residuals, the scale
// and, when svl > 0, the fitted factors; from these the rows of J are built, projected, weighted
// and given to a single least-squares solve. Each stage reads what the one before it left in pr or
// in the local arrays, so their order is fixed. With sv == 0 only the criterion is formed, and p,
// g and InfoMat are not written here.
inline double OracleGaussNewton(WorkingProblem& pr, const EvalArgs& args, double* p, double* g) {
  const int s = pr.s, m = pr.mTot, sv = pr.sv, n = pr.n, l = pr.l, svl = pr.svl;
  const Index N = Index(n) * l;
  const double k = args.k;
  double& sigma = *args.sigma;
  double* Resid = pr.ResidByChannel;
  const double* W = pr.SqrtWByChannel;
  const double* Conc = pr.Conc;
  const double* Part = pr.Part;

  std::vector<double> ainv(static_cast<std::size_t>(n) * m * m);
  OracleSolveAllPoints(pr, args.compSpecies, false, ainv);

  std::vector<double> omega(static_cast<std::size_t>(N));
  std::vector<double> X(static_cast<std::size_t>(svl) * N);
  if (svl == 0) {
    OracleResiduals(pr, sigma);
    for (Index x = 0; x < N; ++x) omega[x] = SqrtWeight(Resid[x], sigma, k);
  } else {
    FitFactors(s, n, l, svl, pr.PropByChannel, Resid, W, pr.Part, Conc, X.data(), k, &sigma, omega.data(), sv);
  }

  std::vector<double> J(static_cast<std::size_t>(N) * sv), P(static_cast<std::size_t>(sv) * l * svl, 0.0);
  std::vector<double> B(static_cast<std::size_t>(s) * m), D(static_cast<std::size_t>(s) * sv),
      Dc(static_cast<std::size_t>(s) * sv);
  EquilWorkspace sensScratch(m, s);
  double F = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* ci = Conc + Index(i) * s;
    if (sv > 0) {
      MultMM(s, m, m, pr.VTot, ainv.data() + Index(i) * m * m, B.data());
      ConcSens(s, m, sv, B.data(), pr.VC, pr.VTot, ci, D.data(), pr.UC, sensScratch);
      // D holds derivatives relative to the concentration; the factor ci[j] turns them into
      // derivatives of the concentration itself.
      for (int j = 0; j < s; ++j)
        for (int t = 0; t < sv; ++t) Dc[Index(j) * sv + t] = D[Index(j) * sv + t] * ci[j];
      for (int c = 0; c < l; ++c) {
        // Rows run channel by channel: with n = 20, point 3 of channel 2 is row 2 * 20 + 3 = 43,
        // the same index as in Resid, W and omega.
        double* Jrow = J.data() + (Index(c) * n + i) * sv;
        for (int t = 0; t < sv; ++t) Jrow[t] = 0.0;
        for (int j = 0; j < s; ++j) {
          const double part = Part[Index(j) * l + c];
          for (int t = 0; t < sv; ++t) Jrow[t] += Dc[Index(j) * sv + t] * part;
        }
      }
      if (svl > 0) {
        for (int c = 0; c < l; ++c) {
          const Index x = Index(c) * n + i;
          const double ww = omega[x] * omega[x] * W[x];
          for (int q = 0; q < svl; ++q) {
            const double a = ww * ci[q] * Resid[x];
            for (int t = 0; t < sv; ++t) P[(Index(t) * l + c) * svl + q] += a * D[Index(q) * sv + t];
          }
        }
      }
    }
    // F is summed while Resid still holds the model residuals; the solve below overwrites them.
    for (int c = 0; c < l; ++c) F += sigma * HuberRho(Resid[Index(c) * n + i] / sigma, k);
  }

  if (sv > 0) {
    if (svl > 0) {
      std::vector<double> h(static_cast<std::size_t>(sv) * svl);
      for (int c = 0; c < l; ++c) {
        const double* Mc = X.data() + Index(c) * n * svl;
        // h sums over all points of the channel before a row of J changes, because every projected
        // row depends on the unprojected rows of the others.
        std::fill(h.begin(), h.end(), 0.0);
        for (int i = 0; i < n; ++i) {
          const Index x = Index(c) * n + i;
          const double* Jrow = J.data() + x * sv;
          for (int q = 0; q < svl; ++q) {
            const double mw = omega[x] * Mc[Index(i) * svl + q] * W[x];
            for (int t = 0; t < sv; ++t) h[Index(t) * svl + q] += mw * Jrow[t];
          }
        }
        for (int i = 0; i < n; ++i) {
          const Index x = Index(c) * n + i;
          double* Jrow = J.data() + x * sv;
          for (int t = 0; t < sv; ++t) {
            double sum = 0.0;
            for (int q = 0; q < svl; ++q) sum += Conc[Index(i) * s + q] * h[Index(t) * svl + q];
            Jrow[t] -= sum;
          }
          // The derivative of the pseudo-inverse acting on the residual. It is added after the
          // projection and so is not projected itself.
          for (int t = 0; t < sv; ++t) {
            double sum = 0.0;
            for (int q = 0; q < svl; ++q) sum += P[(Index(t) * l + c) * svl + q] * Mc[Index(i) * svl + q];
            Jrow[t] += WeightedQuotient(sum, omega[x] * W[x]);
          }
        }
      }
    }
    for (Index x = 0; x < N; ++x) {
      const double om = SqrtWeight(Resid[x], sigma, k);
      const double rowWeight = om * W[x];
      for (int t = 0; t < sv; ++t) J[x * sv + t] *= rowWeight;
      // The residual is measured minus model and falls where the model rises; the minus sign makes
      // J^T Resid the gradient of the criterion.
      Resid[x] = -om * Resid[x];
    }
    LSQ(static_cast<int>(N), sv, 1, J.data(), Resid, p, 0.0001 * NormV(static_cast<int>(N * sv), J.data()));
    // This product and the next read J and Resid after the solve, so they rely on LSQ leaving both
    // arrays as they were.
    MultMtV(static_cast<int>(N), sv, J.data(), Resid, g);
    MultMtM(static_cast<int>(N), sv, sv, J.data(), J.data(), pr.InfoMat);
    // The model residuals again.
    double unused = 1.0;
    // A non-zero scale goes in, so OracleResiduals estimates none and args.sigma keeps its value.
    OracleResiduals(pr, unused);
  }
  return args.dofBeta * sigma + F;
}

}  // namespace kvorn::oracle
