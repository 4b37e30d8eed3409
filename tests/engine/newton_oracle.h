// The Newton evaluation as it was first written, with the n x n projection
// matrices P_c and derivative terms G_ct of every channel: the oracle that the
// factored evaluation (engine/evaluate.cpp) is checked against. Time O(n^3 l
// sv^2), memory O(n^2 l sv): for small tasks only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/eval_work.h"
#include "engine/evaluate.h"
#include "engine/robust.h"
#include "matvek.h"

namespace kvorn::oracle {

using Index = std::ptrdiff_t;

// Gives 0 for a zero denominator, which is the case of a measurement with weight zero. A plain 0 /
// 0 would be NaN, and NaN survives even a later multiplication by the zero weight, so one such
// point would spoil every sum it enters.
inline double WeightedQuotient(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// Solves the equilibrium of each point in turn from its own conditional constants. Point i gets
// the m x m block of ainv at i * m * m, which the sensitivities need later, so the caller must
// size ainv to n * m * m beforehand. lnK and ws are scratch shared by all points.
inline void OracleSolveAllPoints(WorkingProblem& pr, const std::int32_t* compSpecies, bool activity,
                                 std::vector<double>& ainv) {
  const int s = pr.s, m = pr.mTot, n = pr.n;
  std::vector<double> lnK(static_cast<std::size_t>(s));
  EquilWorkspace ws(m, s);
  for (int i = 0; i < n; ++i) {
    double* ainvI = ainv.data() + Index(i) * m * m;
    ConditionalLogK(pr, compSpecies, i, lnK.data());
    if (activity)
      SolveWithActivity(pr, compSpecies, i, lnK.data(), ainvI, ws);
    else
      SolveEquil(m, s, pr.Conc + Index(i) * s, lnK.data(), pr.VTot, pr.TCTot + Index(i) * m, ainvI, ws);
  }
}

// Forms the weighted residuals, measured minus model, from the Conc and Part now in pr, so both
// must be up to date. A sigma of zero on entry asks for an estimate; another value is kept.
inline void OracleResiduals(const WorkingProblem& pr, double& sigma) {
  const Index N = Index(pr.n) * pr.l;
  for (int c = 0; c < pr.l; ++c)
    for (int i = 0; i < pr.n; ++i) {
      double sum = 0.0;
      for (int j = 0; j < pr.s; ++j) sum += pr.Conc[Index(i) * pr.s + j] * pr.Part[Index(j) * pr.l + c];
      const Index ci = Index(c) * pr.n + i;
      pr.ResidByChannel[ci] = (pr.PropByChannel[ci] - sum) * pr.SqrtWByChannel[ci];
    }
  // Only the sv refined parameters are taken off the count: with N = 102, sv = 2 and a residual
  // norm of 0.5, sigma becomes 0.5 / sqrt(100) = 0.05.
  if (sigma == 0.0) sigma = NormV(static_cast<int>(N), pr.ResidByChannel) / std::sqrt(static_cast<double>(N - pr.sv));
}

// Computes the criterion, its gradient and its full Hessian, then the step through
// ModifiedNewtonStep. Without fitted factors (svl == 0) the point loop sums g and H directly. With
// them, the loop only collects JJ and G and the second-derivative terms, and the later stages
// transform both arrays in place; each H term needs them in one particular state, so the stages
// cannot be reordered. H is filled for u >= t only and mirrored at the end.
inline double OracleNewton(WorkingProblem& pr, const EvalArgs& args, double* p, double* g, double* q) {
  const int s = pr.s, m = pr.mTot, sv = pr.sv, n = pr.n, l = pr.l, svl = pr.svl;
  const Index N = Index(n) * l;
  const double k = args.k;
  double& sigma = *args.sigma;
  const bool activity = pr.Act == 1;
  const double* Resid = pr.ResidByChannel;
  const double* W = pr.SqrtWByChannel;
  const double* Conc = pr.Conc;
  const double* Part = pr.Part;

  // Equilibrium at every point (with the activity correction when it is on).
  std::vector<double> ainv(static_cast<std::size_t>(n) * m * m);
  OracleSolveAllPoints(pr, args.compSpecies, activity, ainv);

  // Residuals, sigma, the square-root weights of the factor fit and M_c.
  std::vector<double> omega(static_cast<std::size_t>(N));
  std::vector<double> X(static_cast<std::size_t>(svl) * N);
  if (svl == 0)
    OracleResiduals(pr, sigma);
  else
    FitFactors(s, n, l, svl, pr.PropByChannel, pr.ResidByChannel, W, pr.Part, Conc, X.data(), k, &sigma, omega.data(), sv);

  // Newton weights of the current residuals.
  std::vector<double> w(static_cast<std::size_t>(N));
  for (Index x = 0; x < N; ++x) w[x] = NewtonWeight(Resid[x], sigma, k);

  // The projections P_c (n x n per channel) and the projected residual v.
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  // When this is false, Pc, v, JJ and G stay empty, so jjAt and gAt must not be used outside the
  // branches that test it.
  const bool project = svl > 0 && sv > 0;
  std::vector<double> Pc(project ? nn * l : 0), v(project ? N : 0);
  if (project) {
    for (int c = 0; c < l; ++c) {
      const double* Mc = X.data() + Index(c) * n * svl;
      double* P = Pc.data() + Index(c) * nn;
      for (int i = 0; i < n; ++i) {
        const Index x = Index(c) * n + i;
        for (int i2 = 0; i2 < n; ++i2) {
          double sum = 0.0;
          for (int q2 = 0; q2 < svl; ++q2) sum += Conc[Index(i2) * s + q2] * Mc[Index(i) * svl + q2];
          // Conc is taken at i2 and Mc at i, so this is the transpose of the projection that acts
          // on the Jacobian; hence P_c^T is applied to JJ further down.
          P[Index(i) * n + i2] = (i == i2 ? 1.0 : 0.0) - omega[x] * W[x] * sum;
        }
      }
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int i2 = 0; i2 < n; ++i2) {
          const Index x2 = Index(c) * n + i2;
          // Projecting the weighted residual once into v spares projecting every second
          // derivative: the sum of S * v over the points equals that of the projected S with the
          // unprojected residual.
          sum += P[Index(i) * n + i2] * w[x2] * W[x2] * Resid[x2];
        }
        v[Index(c) * n + i] = sum;
      }
    }
  }

  // Per point: sensitivities, gradient and Hessian terms, criterion.
  std::vector<double> H(static_cast<std::size_t>(sv) * sv);
  // The branch without projection accumulates into g, so it must start at zero; the projected
  // branch assigns g at its end.
  for (int t = 0; t < sv; ++t) g[t] = 0.0;
  std::vector<double> B(static_cast<std::size_t>(s) * m), D(static_cast<std::size_t>(s) * sv);
  std::vector<double> E(static_cast<std::size_t>(sv) * sv * s), Jc(sv);
  EquilWorkspace sensScratch(m, s);
  // JJ_t[c] (n values each) at (t*l + c)*n; G_ct (n x n) at (c*sv + t)*n*n.
  std::vector<double> JJ(project ? static_cast<std::size_t>(sv) * N : 0);
  std::vector<double> G(project ? nn * l * sv : 0);
  // JJ and G nest t and c in opposite order: with l = 10 and sv = 2, t = 1 and c = 3 select block
  // 1 * 10 + 3 = 13 of JJ but block 3 * 2 + 1 = 7 of G.
  auto jjAt = [&](int t, int c) { return JJ.data() + (Index(t) * l + c) * n; };
  auto gAt = [&](int c, int t) { return G.data() + (Index(c) * sv + t) * Index(nn); };
  auto partOf = [&](int j, int c) { return Part[Index(j) * l + c]; };
  double F = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* ci = Conc + Index(i) * s;
    // With the activity correction on, the sensitivities are taken from MolConc, while the model
    // values and their derivatives still use ci.
    const double* cMass = activity ? pr.MolConc + Index(i) * s : ci;
    if (sv > 0) {
      MultMM(s, m, m, pr.VTot, ainv.data() + Index(i) * m * m, B.data());
      ConcSens(s, m, sv, B.data(), pr.VC, pr.VTot, cMass, D.data(), pr.UC, sensScratch);
      ConcSens2(s, m, sv, B.data(), pr.VC, pr.VTot, ci, cMass, D.data(), E.data(), pr.UC, sensScratch);
      // Second derivative of the model value of channel c at this point by parameters t and u. It
      // reads E, so it holds only for the current i.
      auto S = [&](int t, int u, int c) {
        double sum = 0.0;
        for (int j = 0; j < s; ++j) sum += E[(Index(t) * sv + u) * s + j] * partOf(j, c);
        return sum;
      };
      for (int c = 0; c < l; ++c) {
        for (int t = 0; t < sv; ++t) {
          double sum = 0.0;
          // D is relative to the concentration, hence the factor ci[j].
          for (int j = 0; j < s; ++j) sum += D[Index(j) * sv + t] * ci[j] * partOf(j, c);
          Jc[t] = sum;
        }
        const Index x = Index(c) * n + i;
        // With all factors fixed, the model depends on the parameters through the concentrations
        // alone, so the plain chain rule is enough. The minus signs come from the residual being
        // measured minus model.
        if (!project) {
          for (int t = 0; t < sv; ++t) {
            g[t] -= w[x] * Resid[x] * W[x] * Jc[t];
            for (int u = t; u < sv; ++u)
              H[Index(t) * sv + u] += w[x] * W[x] * (W[x] * Jc[t] * Jc[u] - Resid[x] * S(t, u, c));
          }
        } else {
          for (int t = 0; t < sv; ++t) {
            jjAt(t, c)[i] = Jc[t];
            for (int u = t; u < sv; ++u) H[Index(t) * sv + u] -= S(t, u, c) * v[x];
          }
        }
      }
      if (project) {
        for (int i2 = 0; i2 < n; ++i2) {
          for (int c = 0; c < l; ++c) {
            const double* Mc = X.data() + Index(c) * n * svl;
            const Index x = Index(c) * n + i;
            const Index x2 = Index(c) * n + i2;
            for (int t = 0; t < sv; ++t) {
              double sum = 0.0;
              for (int q2 = 0; q2 < svl; ++q2) sum += Mc[Index(i2) * svl + q2] * ci[q2] * D[Index(q2) * sv + t];
              // Point i fills only column i, so G_ct is complete after the last point; the terms
              // that need whole matrices wait until the loop has ended.
              gAt(c, t)[Index(i2) * n + i] = sum;
              for (int u = t; u < sv; ++u) {
                double me = 0.0;
                for (int q2 = 0; q2 < svl; ++q2) me += Mc[Index(i2) * svl + q2] * E[(Index(t) * sv + u) * s + q2];
                H[Index(t) * sv + u] -= omega[x] * Resid[x] * W[x2] * w[x2] * Resid[x2] * me;
              }
            }
          }
        }
      }
    }
    for (int c = 0; c < l; ++c) F += sigma * HuberRho(Resid[Index(c) * n + i] / sigma, k);
  }

  if (project) {
    // Terms of the derivative of the projection with the unprojected Jacobian.
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < l; ++c) {
        const Index x = Index(c) * n + i;
        for (int t = 0; t < sv; ++t) {
          for (int u = t; u < sv; ++u) {
            const double* Gt = gAt(c, t);
            const double* Gu = gAt(c, u);
            const double* Jt = jjAt(t, c);
            const double* Ju = jjAt(u, c);
            double sum = 0.0;
            for (int i2 = 0; i2 < n; ++i2) {
              const Index x2 = Index(c) * n + i2;
              // This needs JJ before its projection and G before its update. Swapping t and u
              // leaves the sum unchanged, so the upper triangle is enough.
              sum += (Gt[Index(i2) * n + i] * Ju[i2] + Jt[i2] * Gu[Index(i2) * n + i]) * omega[x2] * W[x2];
            }
            H[Index(t) * sv + u] += v[x] * sum;
          }
        }
      }
    }
    // JJ <- P_c^T JJ, then the derivative of the pseudo-inverse acting on the residual.
    std::vector<double> tmp(static_cast<std::size_t>(n));
    for (int c = 0; c < l; ++c) {
      const double* P = Pc.data() + Index(c) * nn;
      for (int t = 0; t < sv; ++t) {
        double* Jt = jjAt(t, c);
        for (int i2 = 0; i2 < n; ++i2) {
          double sum = 0.0;
          for (int i = 0; i < n; ++i) sum += P[Index(i) * n + i2] * Jt[i];
          // Each new element needs the whole old column, so the result is collected in tmp and
          // copied back afterwards.
          tmp[i2] = sum;
        }
        CopyV(n, tmp.data(), Jt);
      }
    }
    for (int c = 0; c < l; ++c) {
      for (int t = 0; t < sv; ++t) {
        double* Jt = jjAt(t, c);
        const double* Gt = gAt(c, t);
        for (int i = 0; i < n; ++i) {
          const Index x = Index(c) * n + i;
          double sum = 0.0;
          for (int i2 = 0; i2 < n; ++i2) {
            const Index x2 = Index(c) * n + i2;
            sum += omega[x2] * omega[x2] * W[x2] * Resid[x2] * Gt[Index(i) * n + i2];
          }
          // The counterpart of the P term in OracleGaussNewton, here through the n x n matrix. It
          // follows the projection so that it is not projected too.
          Jt[i] += WeightedQuotient(sum, omega[x] * W[x]);
        }
      }
    }
    // G_ct <- G_ct - (G_ct P_c)^T, the right side with the values before the update.
    std::vector<double> Gold(nn);
    for (int c = 0; c < l; ++c) {
      const double* P = Pc.data() + Index(c) * nn;
      for (int t = 0; t < sv; ++t) {
        double* Gt = gAt(c, t);
        // The update reads row i of G while it writes column i, so it must work from a copy.
        CopyV(static_cast<int>(nn), Gt, Gold.data());
        for (int i2 = 0; i2 < n; ++i2) {
          for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int i3 = 0; i3 < n; ++i3) sum += Gold[Index(i) * n + i3] * P[Index(i3) * n + i2];
            Gt[Index(i2) * n + i] -= sum;
          }
        }
      }
    }
    // Terms of the derivative of the projection with the projected Jacobian.
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < l; ++c) {
        const Index x = Index(c) * n + i;
        for (int t = 0; t < sv; ++t) {
          for (int u = t; u < sv; ++u) {
            const double* Gt = gAt(c, t);
            const double* Gu = gAt(c, u);
            const double* Jt = jjAt(t, c);
            const double* Ju = jjAt(u, c);
            double sum = 0.0;
            for (int i2 = 0; i2 < n; ++i2) {
              const Index x2 = Index(c) * n + i2;
              // Here G is read by row i, not by column as in the earlier term, and both G and JJ
              // are in their final state.
              sum += (Ju[i2] * Gt[Index(i) * n + i2] + Jt[i2] * Gu[Index(i) * n + i2]) * omega[x2] * W[x2];
            }
            H[Index(t) * sv + u] += w[x] * W[x] * Resid[x] * sum;
          }
        }
      }
    }
    // Gradient and the Gauss-Newton part of the Hessian from the projected Jacobian.
    for (int t = 0; t < sv; ++t) {
      double sum = 0.0;
      for (int c = 0; c < l; ++c) {
        const double* Jt = jjAt(t, c);
        for (int i = 0; i < n; ++i) {
          const Index x = Index(c) * n + i;
          sum += w[x] * W[x] * Resid[x] * Jt[i];
        }
      }
      // JJ now includes the movement of the fitted factors, so this is the gradient of the
      // criterion with those factors eliminated.
      g[t] = -sum;
      for (int u = t; u < sv; ++u) {
        double hsum = 0.0;
        for (int c = 0; c < l; ++c) {
          const double* Jt = jjAt(t, c);
          const double* Ju = jjAt(u, c);
          for (int i = 0; i < n; ++i) {
            const Index x = Index(c) * n + i;
            hsum += w[x] * (W[x] * W[x]) * Jt[i] * Ju[i];
          }
        }
        // Added to the curvature terms already in H, not assigned over them.
        H[Index(t) * sv + u] += hsum;
      }
    }
  }

  if (sv > 0) {
    EvalWork work(pr, true);
    ModifiedNewtonStep(sv, H.data(), g, p, q, work);
    // InfoMat is taken from H after the step, so a change ModifiedNewtonStep makes to the upper
    // triangle would show up in it. Below the diagonal the mirrored element is used: with sv = 3,
    // element (2, 0) comes from H[0 * 3 + 2].
    for (int t = 0; t < sv; ++t)
      for (int u = 0; u < sv; ++u) pr.InfoMat[Index(t) * sv + u] = u >= t ? H[Index(t) * sv + u] : H[Index(u) * sv + t];
  }
  return args.dofBeta * sigma + F;
}


}  // namespace kvorn::oracle
