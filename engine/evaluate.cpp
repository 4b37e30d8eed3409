// One evaluation of the fit: equilibrium at every point, the robust linear fit
// of the free intensity factors, the robust criterion, and the Gauss-Newton or
// the Newton step. Work storage is taken once per evaluation and reused for
// every point; nothing is allocated on the per-point path.
#include "engine/evaluate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/robust.h"
#include "matvek.h"

namespace kvorn {
namespace {

// Singular values of a channel's design matrix below this share of its
// largest count as 0 (relative, so that the units of the data do not decide).
constexpr double kFactorSvTol = 1.4901161193847656e-08;
// Stopping threshold of the reweighting passes of the factor fit, relative to
// the scale sigma of the residuals.
constexpr double kReweightTol = 1.4901161193847656e-08;
constexpr int kReweightPasses = 10;
// Singular values of the weighted Jacobian not above this share of its norm
// (Frobenius) are dropped in the step.
constexpr double kStepSvTol = 0.0001;

using Index = std::ptrdiff_t;

// The quotient of a projection term by omega*W: a measurement of weight 0 has
// a zero row in the weighted design matrix, and the exact limit of its term is 0.
inline double WeightedQuotient(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// r_ci = (Prop_ci - sum_j Conc_ij Part_jc) W_ci over all species j.
void ModelResiduals(int s, int n, int l, const double* Prop, const double* W, const double* Conc,
                    const double* Part, double* Resid) {
  for (int c = 0; c < l; ++c) {
    for (int i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += Conc[Index(i) * s + j] * Part[Index(j) * l + c];
      const Index ci = Index(c) * n + i;
      Resid[ci] = (Prop[ci] - sum) * W[ci];
    }
  }
}

// Solves the equilibrium of every point into Conc (with the activity
// correction: MolConc and Conc), keeping Ainv_i of every point in ainv.
void SolveAllPoints(FitContext& ctx, const std::int32_t* compSpecies, bool activity, std::vector<double>& ainv,
                    EquilibriumTally* tally) {
  const FitProblem& pr = *ctx.Problem;
  const int s = pr.s, m = pr.m, n = pr.n;
  std::vector<double> lnK(static_cast<std::size_t>(s));
  EquilWorkspace ws(m, s);
  if (tally != nullptr) *tally = EquilibriumTally{};
  for (int i = 0; i < n; ++i) {
    double* ainvI = ainv.data() + Index(i) * m * m;
    ConditionalLogK(ctx, compSpecies, i, lnK.data());
    bool converged;
    if (activity)
      converged = SolveWithActivity(ctx, compSpecies, i, lnK.data(), ainvI, ws);
    else
      converged = SolveEquil(m, s, pr.Conc + Index(i) * s, lnK.data(), ctx.VTot, ctx.TCTot + Index(i) * m, ainvI, ws) > 0;
    if (!converged && tally != nullptr)
      tally->Add(i, MassBalanceError(m, s, ctx.VTot, activity ? pr.MolConc + Index(i) * s : pr.Conc + Index(i) * s,
                                     ctx.TCTot + Index(i) * m));
  }
}

// Per-channel work of the factor fit, sized once per call.
struct FactorWork {
  FactorWork(int n, int svl)
      : U(static_cast<std::size_t>(n) * svl), V(static_cast<std::size_t>(svl) * svl), w(svl), a(svl), r0(n) {}
  std::vector<double> U, V, w, a, r0;
};

// Minimum-norm least squares of one channel: on entry Xc (n x svl) is the
// weighted design matrix and work.r0 the weighted known-part residual; on
// return Xc holds (Xc^+)^T and rows 0..svl-1 of column c of Part the factors.
void SolveChannel(int n, int l, int svl, int c, double* Xc, double* Part, FactorWork& work) {
  SVDs(n, svl, Xc, work.U.data(), work.V.data(), work.w.data(), 1, 1);
  double largest = 0.0;
  for (int q = 0; q < svl; ++q) largest = std::fmax(largest, work.w[q]);
  const double cut = kFactorSvTol * largest;
  for (int q = 0; q < svl; ++q) work.w[q] = work.w[q] < cut || work.w[q] == 0.0 ? 0.0 : 1.0 / work.w[q];
  MultMD(n, svl, work.U.data(), work.w.data(), work.U.data());
  MultMMt(n, svl, svl, work.U.data(), work.V.data(), Xc);
  MultMtMt(n, svl, 1, Xc, work.r0.data(), work.a.data());
  for (int q = 0; q < svl; ++q) Part[Index(q) * l + c] = work.a[q];
}

// The factor fit of every channel with the weights W_ci * scale_ci (scale null: 1).
void SolveAllChannels(int s, int n, int l, int svl, const double* Prop, const double* W, const double* Conc,
                      const double* kappa, const double* scale, double* X, double* Part, FactorWork& work) {
  for (int c = 0; c < l; ++c) {
    double* Xc = X + Index(c) * n * svl;
    for (int i = 0; i < n; ++i) {
      const Index ci = Index(c) * n + i;
      double r0 = (Prop[ci] - kappa[ci]) * W[ci];
      if (scale != nullptr) r0 = r0 * scale[ci];
      work.r0[i] = r0;
      for (int q = 0; q < svl; ++q) {
        double x = Conc[Index(i) * s + q] * W[ci];
        if (scale != nullptr) x = x * scale[ci];
        Xc[Index(i) * svl + q] = x;
      }
    }
    SolveChannel(n, l, svl, c, Xc, Part, work);
  }
}

// The weighted residuals of an evaluation without fitted factors; sets
// sigma on the first evaluation of a fit.
void ResidualsWithoutFactors(const FitProblem& pr, double& sigma) {
  const Index N = Index(pr.n) * pr.l;
  ModelResiduals(pr.s, pr.n, pr.l, pr.Prop, pr.W, pr.Conc, pr.Part, pr.Resid);
  if (sigma == 0.0) sigma = NormV(static_cast<int>(N), pr.Resid) / std::sqrt(static_cast<double>(N - pr.sv));
}

}  // namespace

void FitFactors(int s, int n, int l, int svl, const double* Prop, double* Resid, const double* W, double* Part,
                const double* Conc, double* X, double k, double* sigma, double* omega, int sv) {
  const Index N = Index(n) * l;
  // The known part kappa_ci = sum_{j >= svl} Conc_ij Part_jc.
  std::vector<double> kappa(static_cast<std::size_t>(N));
  for (int c = 0; c < l; ++c) {
    for (int i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int j = svl; j < s; ++j) sum += Conc[Index(i) * s + j] * Part[Index(j) * l + c];
      kappa[Index(c) * n + i] = sum;
    }
  }
  FactorWork work(n, svl);

  SolveAllChannels(s, n, l, svl, Prop, W, Conc, kappa.data(), nullptr, X, Part, work);
  ModelResiduals(s, n, l, Prop, W, Conc, Part, Resid);
  if (*sigma == 0.0) {
    const double dof = static_cast<double>((Index(n) - svl) * l - sv);
    *sigma = NormV(static_cast<int>(N), Resid) / std::sqrt(dof);
  }

  std::vector<double> copy(static_cast<std::size_t>(N));
  // The change is measured on the first l*svl elements (never more than N).
  const int checked = static_cast<int>(std::min<Index>(Index(l) * svl, N));
  for (int pass = 0; pass < kReweightPasses; ++pass) {
    CopyV(static_cast<int>(N), Resid, copy.data());
    for (Index ci = 0; ci < N; ++ci) omega[ci] = SqrtWeight(Resid[ci], *sigma, k);
    SolveAllChannels(s, n, l, svl, Prop, W, Conc, kappa.data(), omega, X, Part, work);
    ModelResiduals(s, n, l, Prop, W, Conc, Part, Resid);
    SubV(checked, copy.data(), Resid, copy.data());
    if (NormV(checked, copy.data()) / checked <= kReweightTol * *sigma) break;
  }
}

double EvalGN(FitContext& ctx, const EvalArgs& args, double* p, double* g) {
  FitProblem& pr = *ctx.Problem;
  const int s = pr.s, m = pr.m, sv = pr.sv, n = pr.n, l = pr.l, svl = pr.svl;
  const Index N = Index(n) * l;
  const double k = args.k;
  double& sigma = *args.sigma;
  double* Resid = pr.Resid;
  const double* W = pr.W;
  const double* Conc = pr.Conc;
  const double* Part = pr.Part;

  // Equilibrium at every point, keeping Ainv_i.
  std::vector<double> ainv(static_cast<std::size_t>(n) * m * m);
  SolveAllPoints(ctx, args.compSpecies, false, ainv, args.equilibrium);

  // Residuals, sigma on the first evaluation, and the square-root weights.
  std::vector<double> omega(static_cast<std::size_t>(N));
  std::vector<double> X(static_cast<std::size_t>(svl) * N);  // l blocks of M_c = (X_c^+)^T
  if (svl == 0) {
    ResidualsWithoutFactors(pr, sigma);
    for (Index ci = 0; ci < N; ++ci) omega[ci] = SqrtWeight(Resid[ci], sigma, k);
  } else {
    FitFactors(s, n, l, svl, pr.Prop, Resid, W, pr.Part, Conc, X.data(), k, &sigma, omega.data(), sv);
  }

  // Jacobian of the model (N x sv, rows in the l x n order), the derivative
  // terms of the factor fit P[t][c][q], and the criterion.
  std::vector<double> J(static_cast<std::size_t>(N) * sv);
  std::vector<double> P(static_cast<std::size_t>(sv) * l * svl);
  std::vector<double> B(static_cast<std::size_t>(s) * m), D(static_cast<std::size_t>(s) * sv);
  double F = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* ci = Conc + Index(i) * s;
    if (sv > 0) {
      MultMM(s, m, m, ctx.VTot, ainv.data() + Index(i) * m * m, B.data());
      ConcSens(s, m, sv, B.data(), pr.VC, ctx.VTot, ci, D.data(), pr.UC);
      for (int c = 0; c < l; ++c) {
        double* Jrow = J.data() + (Index(c) * n + i) * sv;
        for (int t = 0; t < sv; ++t) {
          double sum = 0.0;
          for (int j = 0; j < s; ++j) sum += D[Index(j) * sv + t] * ci[j] * Part[Index(j) * l + c];
          Jrow[t] = sum;
        }
      }
      if (svl > 0) {
        for (int c = 0; c < l; ++c) {
          const Index x = Index(c) * n + i;
          for (int t = 0; t < sv; ++t)
            for (int q = 0; q < svl; ++q)
              P[(Index(t) * l + c) * svl + q] += omega[x] * omega[x] * W[x] * ci[q] * Resid[x] * D[Index(q) * sv + t];
        }
      }
    }
    for (int c = 0; c < l; ++c) F += sigma * HuberRho(Resid[Index(c) * n + i] / sigma, k);
  }

  if (sv > 0) {
    // Variable projection: the factors are re-fitted for every parameter value.
    if (svl > 0) {
      std::vector<double> h(static_cast<std::size_t>(svl));
      for (int t = 0; t < sv; ++t) {
        for (int c = 0; c < l; ++c) {
          const double* Mc = X.data() + Index(c) * n * svl;
          for (int q = 0; q < svl; ++q) {
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
              const Index x = Index(c) * n + i;
              sum += omega[x] * Mc[Index(i) * svl + q] * W[x] * J[x * sv + t];
            }
            h[q] = sum;
          }
          for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int q = 0; q < svl; ++q) sum += Conc[Index(i) * s + q] * h[q];
            J[(Index(c) * n + i) * sv + t] -= sum;
          }
        }
      }
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < l; ++c) {
          const Index x = Index(c) * n + i;
          const double* Mc = X.data() + Index(c) * n * svl;
          for (int t = 0; t < sv; ++t) {
            double sum = 0.0;
            for (int q = 0; q < svl; ++q) sum += P[(Index(t) * l + c) * svl + q] * Mc[Index(i) * svl + q];
            J[x * sv + t] += WeightedQuotient(sum, omega[x] * W[x]);
          }
        }
      }
    }

    // Weighting with the weights of the current residuals; Resid holds -omega*r
    // while the step is solved.
    for (Index x = 0; x < N; ++x) {
      const double om = SqrtWeight(Resid[x], sigma, k);
      const double rowWeight = om * W[x];
      for (int t = 0; t < sv; ++t) J[x * sv + t] *= rowWeight;
      Resid[x] = -om * Resid[x];
    }
    LSQ(static_cast<int>(N), sv, 1, J.data(), Resid, p, kStepSvTol * NormV(static_cast<int>(N * sv), J.data()));
    MultMtV(static_cast<int>(N), sv, J.data(), Resid, g);
    MultMtM(static_cast<int>(N), sv, sv, J.data(), J.data(), pr.InfoMat);
    ModelResiduals(s, n, l, pr.Prop, W, Conc, Part, Resid);
  }
  return args.dofBeta * sigma + F;
}

namespace {

// The modified Newton step: eigen-decomposition of H (upper triangle), every
// eigenvalue replaced by its absolute value when the smallest is negative,
// p = H~^-1 g, and q = -z0 when the eigenvector z0 of the smallest eigenvalue
// descends (z0^T g < 0), else zeros.
void NewtonStep(int sv, const double* H, const double* g, double* p, double* q) {
  const std::size_t sq = static_cast<std::size_t>(sv) * sv;
  std::vector<double> d(sv), e(sv), Z(sq), Ht(sq), T(sq), piv(sv), z0(sv);
  Tred(sv, H, d.data(), e.data(), Z.data());
  ImTql(sv, d.data(), e.data(), Z.data());
  double slope = 0.0;
  if (d[0] >= 0.0) {
    CopyV(static_cast<int>(sq), H, Ht.data());
  } else {
    for (int a = 0; a < sv; ++a) d[a] = std::fabs(d[a]);
    MultMD(sv, sv, Z.data(), d.data(), T.data());
    MultMMt(sv, sv, sv, T.data(), Z.data(), Ht.data());
    for (int a = 0; a < sv; ++a) z0[a] = Z[Index(a) * sv];
    slope = ScalProd(sv, z0.data(), g);
  }
  SymDet(sv, Ht.data(), piv.data());
  SymSol(sv, 1, Ht.data(), g, piv.data(), p);
  for (int a = 0; a < sv; ++a) q[a] = slope < 0.0 ? -z0[a] : 0.0;
}

}  // namespace

double EvalNewton(FitContext& ctx, const EvalArgs& args, double* p, double* g, double* q) {
  FitProblem& pr = *ctx.Problem;
  const int s = pr.s, m = pr.m, sv = pr.sv, n = pr.n, l = pr.l, svl = pr.svl;
  const Index N = Index(n) * l;
  const double k = args.k;
  double& sigma = *args.sigma;
  const bool activity = pr.Act == 1;  // this is the Newton evaluation: ActivityApplies holds exactly then
  const double* Resid = pr.Resid;
  const double* W = pr.W;
  const double* Conc = pr.Conc;
  const double* Part = pr.Part;

  // Equilibrium at every point (with the activity correction when it is on).
  std::vector<double> ainv(static_cast<std::size_t>(n) * m * m);
  SolveAllPoints(ctx, args.compSpecies, activity, ainv, args.equilibrium);

  // Residuals, sigma, the square-root weights of the factor fit and M_c.
  std::vector<double> omega(static_cast<std::size_t>(N));
  std::vector<double> X(static_cast<std::size_t>(svl) * N);
  if (svl == 0)
    ResidualsWithoutFactors(pr, sigma);
  else
    FitFactors(s, n, l, svl, pr.Prop, pr.Resid, W, pr.Part, Conc, X.data(), k, &sigma, omega.data(), sv);

  // Newton weights of the current residuals.
  std::vector<double> w(static_cast<std::size_t>(N));
  for (Index x = 0; x < N; ++x) w[x] = NewtonWeight(Resid[x], sigma, k);

  // The projections P_c (n x n per channel) and the projected residual v.
  const std::size_t nn = static_cast<std::size_t>(n) * n;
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
          P[Index(i) * n + i2] = (i == i2 ? 1.0 : 0.0) - omega[x] * W[x] * sum;
        }
      }
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int i2 = 0; i2 < n; ++i2) {
          const Index x2 = Index(c) * n + i2;
          sum += P[Index(i) * n + i2] * w[x2] * W[x2] * Resid[x2];
        }
        v[Index(c) * n + i] = sum;
      }
    }
  }

  // Per point: sensitivities, gradient and Hessian terms, criterion.
  std::vector<double> H(static_cast<std::size_t>(sv) * sv);
  for (int t = 0; t < sv; ++t) g[t] = 0.0;
  std::vector<double> B(static_cast<std::size_t>(s) * m), D(static_cast<std::size_t>(s) * sv);
  std::vector<double> E(static_cast<std::size_t>(sv) * sv * s), Jc(sv);
  // JJ_t[c] (n values each) at (t*l + c)*n; G_ct (n x n) at (c*sv + t)*n*n.
  std::vector<double> JJ(project ? static_cast<std::size_t>(sv) * N : 0);
  std::vector<double> G(project ? nn * l * sv : 0);
  auto jjAt = [&](int t, int c) { return JJ.data() + (Index(t) * l + c) * n; };
  auto gAt = [&](int c, int t) { return G.data() + (Index(c) * sv + t) * Index(nn); };
  auto partOf = [&](int j, int c) { return Part[Index(j) * l + c]; };
  double F = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* ci = Conc + Index(i) * s;
    const double* cMass = activity ? pr.MolConc + Index(i) * s : ci;
    if (sv > 0) {
      MultMM(s, m, m, ctx.VTot, ainv.data() + Index(i) * m * m, B.data());
      ConcSens(s, m, sv, B.data(), pr.VC, ctx.VTot, cMass, D.data(), pr.UC);
      ConcSens2(s, m, sv, B.data(), pr.VC, ctx.VTot, ci, cMass, D.data(), E.data(), pr.UC);
      auto S = [&](int t, int u, int c) {
        double sum = 0.0;
        for (int j = 0; j < s; ++j) sum += E[(Index(t) * sv + u) * s + j] * partOf(j, c);
        return sum;
      };
      for (int c = 0; c < l; ++c) {
        for (int t = 0; t < sv; ++t) {
          double sum = 0.0;
          for (int j = 0; j < s; ++j) sum += D[Index(j) * sv + t] * ci[j] * partOf(j, c);
          Jc[t] = sum;
        }
        const Index x = Index(c) * n + i;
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
        H[Index(t) * sv + u] += hsum;
      }
    }
  }

  if (sv > 0) {
    NewtonStep(sv, H.data(), g, p, q);
    for (int t = 0; t < sv; ++t)
      for (int u = 0; u < sv; ++u) pr.InfoMat[Index(t) * sv + u] = u >= t ? H[Index(t) * sv + u] : H[Index(u) * sv + t];
  }
  return args.dofBeta * sigma + F;
}

}  // namespace kvorn
