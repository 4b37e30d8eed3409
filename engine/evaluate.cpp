// One evaluation of the fit: equilibrium at every point, the robust linear fit
// of the free intensity factors, the robust criterion, and the Gauss-Newton or
// the Newton step. Work storage comes from an EvalWork taken once per fit and
// reused by every evaluation; nothing is allocated on the evaluation's path.
#include "engine/evaluate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/fit_options.h"
#include "engine/shared_row_weights.h"
#include "engine/robust.h"
#include "matvek.h"
#include "matvek_work.h"
#include "row_qr.h"

namespace kvorn {
namespace {

// Singular values of a channel's design matrix below this share of its
// largest count as 0 (relative, so that the units of the data do not decide).
constexpr double kFactorSvTol = 1.4901161193847656e-08;
// Stopping threshold of the reweighting passes of the factor fit, relative to
// the scale sigma of the residuals.
constexpr double kReweightTol = 1.4901161193847656e-08;
constexpr int kReweightPasses = 10;
// Huber's constant of least squares (HuberConst of no outliers): above it no
// residual of a fit is ever down-weighted in practice.
constexpr double kLeastSquaresK = 1000.0;

using Index = std::ptrdiff_t;

std::size_t Count(long long v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// The quotient of a projection term by omega*W: a measurement of weight 0 has
// a zero row in the weighted design matrix, and the exact limit of its term is 0.
inline double WeightedQuotient(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// Channels summed side by side: a block of this many sums is kept at once.
constexpr int kChannelBlock = 64;

// The sums sum_{j = from}^{s-1} Conc_ij Part_jc for every point i and channel
// c, each in the order of j, handed to store(ci, sum) with ci = c n + i. The
// channels of a block are summed side by side (one row of Part at a time),
// which gives the same sums as summing each alone, without waiting on each
// addition in turn.
template <class Store>
void ChannelSums(int s, int n, int l, int from, const double* Conc, const double* Part, Store store) {
  double sum[kChannelBlock];
  for (int c0 = 0; c0 < l; c0 += kChannelBlock) {
    const int width = std::min(kChannelBlock, l - c0);
    for (int i = 0; i < n; ++i) {
      for (int b = 0; b < width; ++b) sum[b] = 0.0;
      const double* ci = Conc + Index(i) * s;
      for (int j = from; j < s; ++j) {
        const double a = ci[j];
        const double* pj = Part + Index(j) * l + c0;
        for (int b = 0; b < width; ++b) sum[b] += a * pj[b];
      }
      for (int b = 0; b < width; ++b) store(Index(c0 + b) * n + i, sum[b]);
    }
  }
}

// r_ci = (Prop_ci - sum_j Conc_ij Part_jc) W_ci over all species j.
void ModelResiduals(int s, int n, int l, const double* Prop, const double* W, const double* Conc,
                    const double* Part, double* Resid) {
  ChannelSums(s, n, l, 0, Conc, Part, [&](Index ci, double sum) { Resid[ci] = (Prop[ci] - sum) * W[ci]; });
}

// Solves the equilibrium of every point into Conc (with the activity
// correction: MolConc and Conc), keeping Ainv_i of every point in work.ainv.
// Points whose solve did not converge go into tally (when given).
void SolveAllPoints(WorkingProblem& pr, const std::int32_t* compSpecies, bool activity, EvalWork& work,
                    EquilibriumTally* tally) {
  const int s = pr.s, m = pr.mTot, n = pr.n;
  if (tally != nullptr) *tally = EquilibriumTally{};
  for (int i = 0; i < n; ++i) {
    double* ainvI = work.ainv.data() + Index(i) * m * m;
    ConditionalLogK(pr, compSpecies, i, work.lnK.data());
    bool converged;
    if (activity)
      converged = SolveWithActivity(pr, compSpecies, i, work.lnK.data(), ainvI, work.equil);
    else
      converged = SolveEquil(m, s, pr.Conc + Index(i) * s, work.lnK.data(), pr.VTot, pr.TCTot + Index(i) * m,
                             ainvI, work.equil) > 0;
    if (!converged && tally != nullptr)
      tally->Add(i, MassBalanceError(m, s, pr.VTot, activity ? pr.MolConc + Index(i) * s : pr.Conc + Index(i) * s,
                                     pr.TCTot + Index(i) * m));
  }
}

// Replaces the weighted design matrix Xc (n x svl) by (Xc^+)^T, singular values
// below kFactorSvTol of the largest dropped.
void PseudoInverseInPlace(int n, int svl, double* Xc, FactorWork& work) {
  matvek_work::SVDsWith(n, svl, Xc, work.U.data(), work.V.data(), work.w.data(), 1, 1, work.e.data());
  double largest = 0.0;
  for (int q = 0; q < svl; ++q) largest = std::fmax(largest, work.w[q]);
  const double cut = kFactorSvTol * largest;
  for (int q = 0; q < svl; ++q) work.w[q] = work.w[q] < cut || work.w[q] == 0.0 ? 0.0 : 1.0 / work.w[q];
  MultMD(n, svl, work.U.data(), work.w.data(), work.U.data());
  MultMMt(n, svl, svl, work.U.data(), work.V.data(), Xc);
}

// The factors of channel c, a = Mc^T r0, into rows 0..svl-1 of column c of Part.
void ChannelFactors(int n, int l, int svl, int c, const double* Mc, double* Part, FactorWork& work) {
  MultMtV(n, svl, Mc, work.r0.data(), work.a.data());
  for (int q = 0; q < svl; ++q) Part[Index(q) * l + c] = work.a[q];
}

bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// True when the rows of every channel carry the weights of channel 0 (W and
// scale equal bit for bit), so that every channel has the design matrix of
// channel 0.
bool SharedRowScales(int n, int l, const double* W, const double* scale) {
  for (int c = 1; c < l; ++c)
    for (int i = 0; i < n; ++i) {
      const Index ci = Index(c) * n + i;
      if (!SameBits(W[ci], W[i])) return false;
      if (scale != nullptr && !SameBits(scale[ci], scale[i])) return false;
    }
  return true;
}

// The least-squares factors of channel c over the free species only, into
// work.z, and Xc = the pseudo-inverse of their columns of work.design (the
// columns of the others zero).
void FreeSetFit(int n, int svl, double* Xc, FactorWork& work) {
  for (int i = 0; i < n; ++i)
    for (int q = 0; q < svl; ++q)
      Xc[Index(i) * svl + q] = work.free[q] != 0 ? work.design[Index(i) * svl + q] : 0.0;
  PseudoInverseInPlace(n, svl, Xc, work);
  for (int i = 0; i < n; ++i)
    for (int q = 0; q < svl; ++q)
      if (work.free[q] == 0) Xc[Index(i) * svl + q] = 0.0;
  MultMtV(n, svl, Xc, work.r0.data(), work.z.data());
}

// The bound factor q (not free) whose gradient most wants it off its bound,
// d_q = X_q^T (r0 - X x) above `tol`; -1 when none (the bounds are optimal).
int ReleasedFactor(int n, int svl, const std::int32_t* bounded, double tol, FactorWork& work) {
  int best = -1;
  double most = tol;
  for (int q = 0; q < svl; ++q) {
    if (work.free[q] != 0 || bounded[q] == 0) continue;
    double d = 0.0;
    for (int i = 0; i < n; ++i) {
      double fit = 0.0;
      for (int u = 0; u < svl; ++u) fit += work.design[Index(i) * svl + u] * work.x[u];
      d += work.design[Index(i) * svl + q] * (work.r0[i] - fit);
    }
    if (d > most) {
      most = d;
      best = q;
    }
  }
  return best;
}

// Moves x toward the infeasible trial z as far as the bounds allow and takes
// the factor that reaches its bound first (and any other at or below it)
// out of the free set.
void StepToBounds(int svl, const std::int32_t* bounded, FactorWork& work) {
  double alpha = 1.0;
  int first = -1;
  for (int q = 0; q < svl; ++q)
    if (bounded[q] != 0 && work.free[q] != 0 && work.z[q] < 0.0) {
      const double a = work.x[q] / (work.x[q] - work.z[q]);
      if (first < 0 || a < alpha) {
        alpha = a;
        first = q;
      }
    }
  for (int q = 0; q < svl; ++q) work.x[q] += alpha * (work.z[q] - work.x[q]);
  for (int q = 0; q < svl; ++q)
    if (bounded[q] != 0 && work.free[q] != 0 && (q == first || work.x[q] <= 0.0)) {
      work.free[q] = 0;
      work.x[q] = 0.0;
    }
}

// Channel c's factors with the bounded ones at 0 or above (the active-set
// method of Lawson and Hanson, with unbounded factors free from the start),
// into column c of Part; Xc left as FreeSetFit leaves it for the final free
// set. The passes are bounded (3 svl + 3); the last free set stands.
void BoundedChannel(int n, int l, int svl, int c, const std::int32_t* bounded, double* Xc, double* Part,
                    FactorWork& work) {
  double size = 0.0, rnorm = 0.0;
  for (std::size_t e = 0; e < work.design.size(); ++e) size += work.design[e] * work.design[e];
  for (int i = 0; i < n; ++i) rnorm += work.r0[i] * work.r0[i];
  const double tol = kFactorSvTol * std::sqrt(size) * std::sqrt(rnorm);
  for (int q = 0; q < svl; ++q) {
    work.free[q] = bounded[q] == 0 ? 1 : 0;
    work.x[q] = 0.0;
  }
  FreeSetFit(n, svl, Xc, work);
  for (int q = 0; q < svl; ++q) work.x[q] = work.free[q] != 0 ? work.z[q] : 0.0;
  for (int pass = 0; pass < 3 * svl + 3; ++pass) {
    const int release = ReleasedFactor(n, svl, bounded, tol, work);
    if (release < 0) break;
    work.free[release] = 1;
    // Re-fit the free set, stepping back to the bounds until its fit is feasible.
    for (int inner = 0; inner <= svl; ++inner) {
      FreeSetFit(n, svl, Xc, work);
      bool feasible = true;
      for (int q = 0; q < svl; ++q) feasible = feasible && (bounded[q] == 0 || work.free[q] == 0 || work.z[q] >= 0.0);
      if (feasible) {
        for (int q = 0; q < svl; ++q) work.x[q] = work.free[q] != 0 ? work.z[q] : 0.0;
        break;
      }
      StepToBounds(svl, bounded, work);
    }
  }
  FreeSetFit(n, svl, Xc, work);
  for (int q = 0; q < svl; ++q) Part[Index(q) * l + c] = work.free[q] != 0 ? work.z[q] : 0.0;
}

// The factor fit of every channel with the weights W_ci * scale_ci (scale
// null: 1). When every channel has the same design matrix it is decomposed
// once and its pseudo-inverse copied to every block. With bounds (bounded
// non-null) each channel is fitted on its own (BoundedChannel).
void SolveAllChannels(int s, int n, int l, int svl, const double* Prop, const double* W, const double* Conc,
                      const double* scale, double* X, double* Part, FactorWork& work,
                      const std::int32_t* bounded = nullptr) {
  const double* kappa = work.kappa.data();
  if (bounded != nullptr) {
    const Index block = Index(n) * svl;
    for (int c = 0; c < l; ++c) {
      for (int i = 0; i < n; ++i) {
        const Index ci = Index(c) * n + i;
        const double rw = scale != nullptr ? W[ci] * scale[ci] : W[ci];
        work.r0[i] = (Prop[ci] - kappa[ci]) * rw;
        for (int q = 0; q < svl; ++q) work.design[Index(i) * svl + q] = Conc[Index(i) * s + q] * rw;
      }
      BoundedChannel(n, l, svl, c, bounded, X + Index(c) * block, Part, work);
    }
    return;
  }
  const bool shared = SharedRowScales(n, l, W, scale);
  const Index block = Index(n) * svl;
  for (int c = 0; c < l; ++c) {
    double* Xc = X + Index(c) * block;
    const bool decompose = !shared || c == 0;
    for (int i = 0; i < n; ++i) {
      const Index ci = Index(c) * n + i;
      double r0 = (Prop[ci] - kappa[ci]) * W[ci];
      if (scale != nullptr) r0 = r0 * scale[ci];
      work.r0[i] = r0;
      if (!decompose) continue;
      for (int q = 0; q < svl; ++q) {
        double x = Conc[Index(i) * s + q] * W[ci];
        if (scale != nullptr) x = x * scale[ci];
        Xc[Index(i) * svl + q] = x;
      }
    }
    if (decompose)
      PseudoInverseInPlace(n, svl, Xc, work);
    else
      std::copy_n(X, block, Xc);
    ChannelFactors(n, l, svl, c, Xc, Part, work);
  }
}

// The weighted residuals of an evaluation without fitted factors; sets
// sigma on the first evaluation of a fit.
void ResidualsWithoutFactors(const WorkingProblem& pr, double& sigma) {
  const Index N = Index(pr.n) * pr.l;
  ModelResiduals(pr.s, pr.n, pr.l, pr.PropByChannel, pr.SqrtWByChannel, pr.Conc, pr.Part, pr.ResidByChannel);
  if (sigma == 0.0)
    sigma = NormV(static_cast<int>(N), pr.ResidByChannel) /
            std::sqrt(static_cast<double>(DegreesOfFreedom(pr.n, pr.l, pr.sv, 0, pr.SqrtWByChannel, 1, pr.n)));
}

// Residuals, sigma on the first evaluation, and (svl > 0) the factors, M_c and
// the weights of the factor fit's last pass.
void FitResiduals(WorkingProblem& pr, double k, double& sigma, EvalWork& work) {
  if (pr.svl == 0)
    ResidualsWithoutFactors(pr, sigma);
  else
    FitFactors(pr.s, pr.n, pr.l, pr.svl, pr.PropByChannel, pr.ResidByChannel, pr.SqrtWByChannel, pr.Part, pr.Conc, work.X.data(), k, &sigma,
               work.omega.data(), pr.sv, work.factor, FactorsBounded(pr) ? pr.NonNeg : nullptr);
}

// Adds the criterion terms of point i, sigma rho(r_ci / sigma), channel by
// channel to F.
void AddPointCriterion(const WorkingProblem& pr, int i, double sigma, double k, double& F) {
  for (int c = 0; c < pr.l; ++c) F += sigma * HuberRho(pr.ResidByChannel[Index(c) * pr.n + i] / sigma, k);
}

}  // namespace

FactorWork::FactorWork(int n, int l, int svl)
    : kappa(Count(static_cast<long long>(n) * l)),
      copy(Count(static_cast<long long>(n) * l)),
      U(Count(static_cast<long long>(n) * svl)),
      V(Count(static_cast<long long>(svl) * svl)),
      w(Count(svl)),
      a(Count(svl)),
      r0(Count(n)),
      e(Count(svl)),
      design(Count(static_cast<long long>(n) * svl)),
      x(Count(svl)),
      z(Count(svl)),
      free(Count(svl)) {}

EvalWork::EvalWork(const WorkingProblem& pr, bool newton)
    : equil(pr.mTot, pr.s),
      lnK(Count(pr.s)),
      ainv(Count(static_cast<long long>(pr.n) * pr.mTot * pr.mTot)),
      omega(Count(static_cast<long long>(pr.n) * pr.l)),
      X(Count(static_cast<long long>(pr.svl) * pr.n * pr.l)),
      factor(pr.n, pr.l, pr.svl),
      B(Count(static_cast<long long>(pr.s) * pr.mTot)),
      D(Count(static_cast<long long>(pr.s) * pr.sv)) {
  const long long N = static_cast<long long>(pr.n) * pr.l;
  const long long sv = pr.sv, svl = pr.svl, s = pr.s, n = pr.n, l = pr.l;
  const long long width = s * sv;
  absorbing.resize(Count(s));
  for (auto* a : {&stepWeight, &rowWeight}) a->resize(Count(n));
  for (auto* a : {&eigD, &eigE}) a->resize(Count(sv));
  sharedPart.resize(Count(s * l));
  sharedT.resize(Count(n * width));
  sharedMtS.resize(Count(svl * width));
  sharedK.resize(Count(n * sv * svl));
  sharedPm.resize(Count(l * sv * svl));
  sharedWr.resize(Count(n));
  sharedPG.resize(Count(sv * svl));
  sharedRho.resize(Count(n * s));
  gramTT.resize(Count(width * width));
  gramMM.resize(Count(svl * svl));
  partGram.resize(Count(s * s));
  eigZ.resize(Count(sv * sv));
  if (!newton) {
    Dpoint.resize(Count(n * s * sv));
    Dcpoint.resize(Count(n * s * sv));
    Jblock.resize(Count(n * (sv + 1)));
    P.resize(Count(sv * svl));
    h.resize(Count(sv * svl));
    R.resize(Count(sv * (sv + 1)));
    Rsquare.resize(Count(sv * sv));
    Rrhs.resize(Count(sv));
    lsqQ.resize(Count(sv));
    lsqE.resize(Count(sv));
    lsqAB.resize(sv > 0 ? Count(matvek_work::LsqWorkCount(pr.sv, pr.sv, 1)) : 0);
    return;
  }
  J.resize(Count(N * sv));
  E.resize(Count(sv * sv * s));
  w.resize(Count(N));
  v.resize(Count(N));
  my.resize(Count(l * svl));
  K.resize(Count(sv * n * svl));
  H.resize(Count(sv * sv));
  Jc.resize(Count(sv));
  pv.resize(Count(s * n));
  wr.resize(Count(svl * n));
  for (auto* a : {&hT, &kT, &eT, &mb}) a->resize(Count(sv * svl));
  kap.resize(Count(sv * n));
  b.resize(Count(sv * n));
  for (auto* a : {&d, &ev, &piv, &z0}) a->resize(Count(sv));
  for (auto* a : {&Z, &Ht, &T}) a->resize(Count(sv * sv));
  sharedPhi.resize(Count(sv * svl));
  for (auto* a : {&sharedA, &sharedB}) a->resize(Count(sv * sv));
  sharedKP.resize(Count(s * sv * svl));
  sharedKT.resize(Count(sv * svl * width));
  sharedKM.resize(Count(sv * svl * svl));
  sharedAmy.resize(Count(s * svl));
}

void FitFactors(int s, int n, int l, int svl, const double* Prop, double* Resid, const double* W, double* Part,
                const double* Conc, double* X, double k, double* sigma, double* omega, int sv) {
  FactorWork work(n, l, svl);
  FitFactors(s, n, l, svl, Prop, Resid, W, Part, Conc, X, k, sigma, omega, sv, work);
}

void FitFactors(int s, int n, int l, int svl, const double* Prop, double* Resid, const double* W, double* Part,
                const double* Conc, double* X, double k, double* sigma, double* omega, int sv, FactorWork& work,
                const std::int32_t* bounded) {
  const Index N = Index(n) * l;
  // The known part kappa_ci = sum_{j >= svl} Conc_ij Part_jc.
  double* kappa = work.kappa.data();
  ChannelSums(s, n, l, svl, Conc, Part, [&](Index ci, double sum) { kappa[ci] = sum; });

  // Least squares at a known scale: no residual is down-weighted unless it
  // is beyond k sigma, so every pass of the reweighting below would solve
  // with the same weights, 1/sqrt(sigma) for all. That pass is made first;
  // when no residual it leaves is within a factor 2 of the bound (the
  // unweighted fit's residuals differ from these by their rounding), its
  // results are the loop's, bit for bit, and the unweighted pass is not
  // needed.
  if (*sigma > 0.0 && k >= kLeastSquaresK) {
    const RobustWeights weights(*sigma, k);
    for (Index ci = 0; ci < N; ++ci) omega[ci] = weights.Sqrt(0.0);
    SolveAllChannels(s, n, l, svl, Prop, W, Conc, omega, X, Part, work, bounded);
    ModelResiduals(s, n, l, Prop, W, Conc, Part, Resid);
    const double bound = 0.5 * k * *sigma;
    bool inside = true;
    for (Index ci = 0; ci < N && inside; ++ci) inside = std::fabs(Resid[ci]) <= bound;
    if (inside) return;
  }

  SolveAllChannels(s, n, l, svl, Prop, W, Conc, nullptr, X, Part, work, bounded);
  ModelResiduals(s, n, l, Prop, W, Conc, Part, Resid);
  if (*sigma == 0.0) {
    const double dof = static_cast<double>(DegreesOfFreedom(n, l, sv, svl, W, 1, n));
    *sigma = NormV(static_cast<int>(N), Resid) / std::sqrt(dof);
  }

  double* copy = work.copy.data();
  // The change is measured over every residual: a gross reading in a later
  // channel keeps moving its channel's factors after the first channels
  // have settled, and factors left short of their reweighted fit make the
  // criterion disagree with its gradient (the fit then creeps).
  const int checked = static_cast<int>(N);
  for (int pass = 0; pass < kReweightPasses; ++pass) {
    CopyV(static_cast<int>(N), Resid, copy);
    const RobustWeights weights(*sigma, k);
    for (Index ci = 0; ci < N; ++ci) omega[ci] = weights.Sqrt(Resid[ci]);
    SolveAllChannels(s, n, l, svl, Prop, W, Conc, omega, X, Part, work, bounded);
    ModelResiduals(s, n, l, Prop, W, Conc, Part, Resid);
    SubV(checked, copy, Resid, copy);
    if (NormV(checked, copy) / checked <= kReweightTol * *sigma) break;
  }
}

double EvalCost(WorkingProblem& pr, const EvalArgs& args, bool activity, EvalWork& work) {
  double& sigma = *args.sigma;
  SolveAllPoints(pr, args.compSpecies, activity, work, args.equilibrium);
  FitResiduals(pr, args.k, sigma, work);
  return CriterionAtScale(pr, sigma, args.k, args.dofBeta);
}

double EvalGN(WorkingProblem& pr, const EvalArgs& args, double* p, double* g) {
  EvalWork work(pr, false);
  return EvalGN(pr, args, p, g, work);
}

namespace {

// The derivatives of the model at every point: D_i = d ln c_i / d theta
// (s x sv) and, for the channel-by-channel step (products), Dc_i[j][t] =
// D_i[j][t] Conc_ij, n blocks each.
void PointSensitivities(WorkingProblem& pr, EvalWork& work, bool products) {
  const int s = pr.s, m = pr.mTot, sv = pr.sv, n = pr.n;
  double* B = work.B.data();
  for (int i = 0; i < n; ++i) {
    const double* ci = pr.Conc + Index(i) * s;
    double* D = work.Dpoint.data() + Index(i) * s * sv;
    double* Dc = work.Dcpoint.data() + Index(i) * s * sv;
    MultMM(s, m, m, pr.VTot, work.ainv.data() + Index(i) * m * m, B);
    ConcSens(s, m, sv, B, pr.VC, pr.VTot, ci, D, pr.UC, work.equil);
    if (!products) continue;
    for (int j = 0; j < s; ++j)
      for (int t = 0; t < sv; ++t) Dc[Index(j) * sv + t] = D[Index(j) * sv + t] * ci[j];
  }
}

// Rows i of channel c's Jacobian block (n x (sv + 1), the last column left
// for the residual): J[i][t] = sum_j Dc_i[j][t] Part_jc, and (svl > 0) the
// derivative terms of the factor fit of the channel, P[t][q] = sum_i
// omega_ci^2 W_ci Conc_iq r_ci D_i[q][t].
void ChannelModelDerivatives(const WorkingProblem& pr, int c, const EvalWork& work, double* Jb, double* P) {
  const int s = pr.s, sv = pr.sv, n = pr.n, l = pr.l, svl = pr.svl;
  const int width = sv + 1;
  const double* omega = work.omega.data();
  std::fill_n(P, Index(sv) * svl, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* Dc = work.Dcpoint.data() + Index(i) * s * sv;
    double* Jrow = Jb + Index(i) * width;
    for (int t = 0; t < sv; ++t) Jrow[t] = 0.0;
    // A species without a signal in this channel (part exactly 0, as for a
    // transparent species) adds +0 or -0 to sums that start at +0: skipping
    // it changes no bit. Its non-finite derivatives still show in the
    // residuals, which keep every species.
    for (int j = 0; j < s; ++j) {
      const double part = pr.Part[Index(j) * l + c];
      if (part == 0.0) continue;
      for (int t = 0; t < sv; ++t) Jrow[t] += Dc[Index(j) * sv + t] * part;
    }
    if (svl > 0) {
      const Index x = Index(c) * n + i;
      const double* ci = pr.Conc + Index(i) * s;
      const double* D = work.Dpoint.data() + Index(i) * s * sv;
      const double ww = omega[x] * omega[x] * pr.SqrtWByChannel[x];
      for (int q = 0; q < svl; ++q) {
        const double a = ww * ci[q] * pr.ResidByChannel[x];
        for (int t = 0; t < sv; ++t) P[Index(t) * svl + q] += a * D[Index(q) * sv + t];
      }
    }
  }
}

// Variable projection of channel c's block: the factors are re-fitted for
// every parameter value. h[t][q] = sum_i (omega_ci M_c[i][q] W_ci) J[i][t],
// then J[i][t] -= sum_q Conc_iq h[t][q], then the derivative of the
// pseudo-inverse acting on the residual. Every sum runs in the order of its
// index.
void ProjectChannelBlock(const WorkingProblem& pr, int c, const EvalWork& work, const double* P, double* h, double* Jb) {
  const int s = pr.s, sv = pr.sv, n = pr.n, svl = pr.svl;
  const int width = sv + 1;
  const double* omega = work.omega.data();
  const double* Mc = work.X.data() + Index(c) * n * svl;
  std::fill_n(h, Index(sv) * svl, 0.0);
  for (int i = 0; i < n; ++i) {
    const Index x = Index(c) * n + i;
    const double* Jrow = Jb + Index(i) * width;
    for (int q = 0; q < svl; ++q) {
      const double mw = omega[x] * Mc[Index(i) * svl + q] * pr.SqrtWByChannel[x];
      for (int t = 0; t < sv; ++t) h[Index(t) * svl + q] += mw * Jrow[t];
    }
  }
  for (int i = 0; i < n; ++i) {
    const Index x = Index(c) * n + i;
    double* Jrow = Jb + Index(i) * width;
    for (int t = 0; t < sv; ++t) {
      double sum = 0.0;
      for (int q = 0; q < svl; ++q) sum += pr.Conc[Index(i) * s + q] * h[Index(t) * svl + q];
      Jrow[t] -= sum;
    }
    for (int t = 0; t < sv; ++t) {
      double sum = 0.0;
      for (int q = 0; q < svl; ++q) sum += P[Index(t) * svl + q] * Mc[Index(i) * svl + q];
      Jrow[t] += WeightedQuotient(sum, omega[x] * pr.SqrtWByChannel[x]);
    }
  }
}

// Running sums of the step over the rows of the weighted Jacobian, in the
// order of the rows (x = c n + i), as one pass over the whole matrix would
// take them: |J|_F^2, J^T (-omega r) and the upper triangle of J^T J.
struct StepSums {
  double norm2 = 0.0;
  double* g;
  double* info;
};

// Weights channel c's block with the weights of the current residuals,
// puts -omega r into its last column (and into Resid), adds its rows to the
// sums and folds them into the step's triangular factor R (sv x (sv + 1)).
void WeighAndFoldChannel(WorkingProblem& pr, int c, double sigma, double k, double* Jb, StepSums& sums, double* R) {
  const int sv = pr.sv, n = pr.n;
  const int width = sv + 1;
  const RobustWeights weights(sigma, k);
  for (int i = 0; i < n; ++i) {
    const Index x = Index(c) * n + i;
    double* Jrow = Jb + Index(i) * width;
    const double om = weights.Sqrt(pr.ResidByChannel[x]);
    const double rowWeight = om * pr.SqrtWByChannel[x];
    for (int t = 0; t < sv; ++t) Jrow[t] *= rowWeight;
    pr.ResidByChannel[x] = -om * pr.ResidByChannel[x];
    Jrow[sv] = pr.ResidByChannel[x];
    for (int t = 0; t < sv; ++t) sums.norm2 += Jrow[t] * Jrow[t];
    for (int t = 0; t < sv; ++t) sums.g[t] += Jrow[t] * Jrow[sv];
    for (int t = 0; t < sv; ++t)
      for (int u = t; u < sv; ++u) sums.info[Index(t) * sv + u] += Jrow[t] * Jrow[u];
  }
  matvek_work::FoldRows(n, width, sv, R, Jb);
}

// The Gauss-Newton step p = argmin |J p + omega r| (singular values of J not
// above kStepSvTol |J|_F dropped), the gradient g = J^T (-omega r) and the
// information matrix J^T J, channel by channel: the Jacobian (N x sv) is
// never held whole. Resid holds -omega r when this returns.
void GaussNewtonStep(WorkingProblem& pr, double sigma, double k, double* p, double* g, EvalWork& work) {
  const int sv = pr.sv, l = pr.l, svl = pr.svl;
  double* Jb = work.Jblock.data();
  double* R = work.R.data();
  std::fill(work.R.begin(), work.R.end(), 0.0);
  std::fill_n(g, sv, 0.0);
  std::fill_n(pr.InfoMat, Index(sv) * sv, 0.0);
  StepSums sums{0.0, g, pr.InfoMat};
  for (int c = 0; c < l; ++c) {
    ChannelModelDerivatives(pr, c, work, Jb, work.P.data());
    if (svl > 0) ProjectChannelBlock(pr, c, work, work.P.data(), work.h.data(), Jb);
    WeighAndFoldChannel(pr, c, sigma, k, Jb, sums, R);
  }
  // J^T J is symmetric: the lower triangle from the upper.
  for (int t = 0; t < sv; ++t)
    for (int u = 0; u < t; ++u) pr.InfoMat[Index(t) * sv + u] = pr.InfoMat[Index(u) * sv + t];
  // The step from the triangular factor: R[:, :sv] p = R[:, sv].
  double* Rsq = work.Rsquare.data();
  double* rhs = work.Rrhs.data();
  for (int t = 0; t < sv; ++t) {
    for (int u = 0; u < sv; ++u) Rsq[Index(t) * sv + u] = R[Index(t) * (sv + 1) + u];
    rhs[t] = R[Index(t) * (sv + 1) + sv];
  }
  matvek_work::LSQWith(sv, sv, 1, Rsq, rhs, p, kStepSvTol * std::sqrt(sums.norm2), work.lsqQ.data(),
                       work.lsqAB.data(), work.lsqE.data());
}

}  // namespace

double EvalGN(WorkingProblem& pr, const EvalArgs& args, double* p, double* g, EvalWork& work) {
  const int sv = pr.sv, n = pr.n, l = pr.l, svl = pr.svl;
  const Index N = Index(n) * l;
  const double k = args.k;
  double& sigma = *args.sigma;

  // Equilibrium at every point, keeping Ainv_i.
  SolveAllPoints(pr, args.compSpecies, false, work, args.equilibrium);

  // Residuals, sigma on the first evaluation, and the square-root weights.
  double* omega = work.omega.data();
  FitResiduals(pr, k, sigma, work);
  if (svl == 0) {
    const RobustWeights weights(sigma, k);
    for (Index ci = 0; ci < N; ++ci) omega[ci] = weights.Sqrt(pr.ResidByChannel[ci]);
  }

  // The criterion, point by point, and the derivatives of the model.
  double F = 0.0;
  for (int i = 0; i < n; ++i) AddPointCriterion(pr, i, sigma, k, F);
  if (sv > 0) {
    const bool shared = RowWeightsShared(pr, sigma, k, omega);
    PointSensitivities(pr, work, !shared);
    if (shared) {
      SharedWeightsGaussNewtonStep(pr, sigma, k, p, g, work);
    } else {
      GaussNewtonStep(pr, sigma, k, p, g, work);
      ModelResiduals(pr.s, n, l, pr.PropByChannel, pr.SqrtWByChannel, pr.Conc, pr.Part, pr.ResidByChannel);
    }
  }
  return args.dofBeta * sigma + F;
}

double CriterionAtScale(const WorkingProblem& pr, double sigma, double k, double dofBeta) {
  double F = 0.0;
  for (int i = 0; i < pr.n; ++i) AddPointCriterion(pr, i, sigma, k, F);
  return dofBeta * sigma + F;
}

void ModifiedNewtonStep(int sv, const double* H, const double* g, double* p, double* q, EvalWork& work) {
  const int sq = sv * sv;
  double* d = work.d.data();
  double* Z = work.Z.data();
  double* Ht = work.Ht.data();
  double* z0 = work.z0.data();
  Tred(sv, H, d, work.ev.data(), Z);
  ImTql(sv, d, work.ev.data(), Z);
  double slope = 0.0;
  if (d[0] >= 0.0) {
    CopyV(sq, H, Ht);
  } else {
    for (int a = 0; a < sv; ++a) d[a] = std::fabs(d[a]);
    MultMD(sv, sv, Z, d, work.T.data());
    MultMMt(sv, sv, sv, work.T.data(), Z, Ht);
    for (int a = 0; a < sv; ++a) z0[a] = Z[Index(a) * sv];
    slope = ScalProd(sv, z0, g);
  }
  SymDet(sv, Ht, work.piv.data());
  SymSol(sv, 1, Ht, g, work.piv.data(), p);
  for (int a = 0; a < sv; ++a) q[a] = slope < 0.0 ? -z0[a] : 0.0;
}

// ---------------------------------------------------------------------------
// The Newton evaluation
//
// With svl > 0 the projection of channel c is P_c = I - diag(a) M_c C^T
// (a_i = omega_ci W_ci, C the n x svl concentrations of the fitted species),
// and the derivative terms G_ct = M_c K_t^T with K_t[i][q] = C_iq D_i[q][t]:
// both have rank svl, so every sum over the n x n matrices is taken through
// the n x svl factors M_c, C and K_t. Per channel, with y = w W r,
// z = omega^2 W r, v = P_c y, h_t = M^T (a J_t), k_t = K_t^T v, e_t = K_t^T z:
//   the unprojected-Jacobian terms are  h_u . k_t + h_t . k_u,
//   the projected Jacobian is           JJ_t = J_t - C h_t + (M e_t) / a,
//   the updated G_ct is                 M K_t^T - K'_t M^T, K'_t = P_c^T K_t,
//   so y^T G_ct b_u = (K_t M^T y) . b_u - k_t . (M^T b_u) with b_u = a JJ_u,
// since K'_t^T y = K_t^T P_c y = k_t. Time O(n l sv (sv + svl + s)), memory
// O(n l (sv + svl)).
// ---------------------------------------------------------------------------
namespace {

// Everything the Newton steps share: the problem, its arrays and the work.
struct NewtonState {
  WorkingProblem& pr;
  EvalWork& work;
  int s, m, sv, n, l, svl;
  double sigma, k;
  bool project;

  double* JJ(int t, int c) { return work.J.data() + (Index(t) * l + c) * n; }
  double* Kt(int t) { return work.K.data() + Index(t) * n * svl; }
  const double* Mc(int c) const { return work.X.data() + Index(c) * n * svl; }
  double RowScale(Index x) const { return work.omega[x] * pr.SqrtWByChannel[x]; }
  double Y(Index x) const { return work.w[x] * pr.SqrtWByChannel[x] * pr.ResidByChannel[x]; }
};

// Newton weights, and with the projection: my_c = M_c^T y of every channel
// and the projected residual v = P_c y. When every channel weighs its rows
// alike (shared), v is y itself: w = omega^2, so C^T y_c = X^T (omega r_c) = 0
// by the factor fit's normal equations; v = y then also serves the curvature
// terms of an evaluation without fitted factors.
void ProjectedResidual(NewtonState& st, bool shared) {
  const Index N = Index(st.n) * st.l;
  const RobustWeights weights(st.sigma, st.k);
  for (Index x = 0; x < N; ++x) st.work.w[x] = weights.Newton(st.pr.ResidByChannel[x]);
  if (shared)
    for (Index x = 0; x < N; ++x) st.work.v[x] = st.Y(x);
  if (!st.project) return;
  const int n = st.n, svl = st.svl, s = st.s;
  const double* Conc = st.pr.Conc;
  double* Cy = st.work.wr.data();  // scratch of svl values
  for (int c = 0; c < st.l; ++c) {
    const double* M = st.Mc(c);
    double* my = st.work.my.data() + Index(c) * svl;
    for (int q = 0; q < svl; ++q) {
      double sumC = 0.0, sumM = 0.0;
      for (int i = 0; i < n; ++i) {
        const double y = st.Y(Index(c) * n + i);
        if (!shared) sumC += Conc[Index(i) * s + q] * y;
        sumM += M[Index(i) * svl + q] * y;
      }
      Cy[q] = sumC;
      my[q] = sumM;
    }
    if (shared) continue;
    for (int i = 0; i < n; ++i) {
      const Index x = Index(c) * n + i;
      double sum = 0.0;
      for (int q = 0; q < svl; ++q) sum += M[Index(i) * svl + q] * Cy[q];
      st.work.v[x] = st.Y(x) - st.RowScale(x) * sum;
    }
  }
}

// The sensitivities of point i: D = d ln c_i / d theta (s x sv) and the
// second derivatives E (sv x sv x s) into the work.
void PointDerivatives(NewtonState& st, int i) {
  WorkingProblem& pr = st.pr;
  EvalWork& work = st.work;
  const int s = st.s, m = st.m, sv = st.sv;
  const double* ci = pr.Conc + Index(i) * s;
  const double* cMass = pr.Act == 1 ? pr.MolConc + Index(i) * s : ci;
  MultMM(s, m, m, pr.VTot, work.ainv.data() + Index(i) * m * m, work.B.data());
  ConcSens(s, m, sv, work.B.data(), pr.VC, pr.VTot, cMass, work.D.data(), pr.UC, work.equil);
  ConcSens2(s, m, sv, work.B.data(), pr.VC, pr.VTot, ci, cMass, work.D.data(), work.E.data(), pr.UC, work.equil);
}

// The channel sums of the second-derivative terms of every point, with the
// residual v (l x n: the projected residual, or y itself without fitted
// factors): pv[j][i] = sum_c Part_jc v_ci (s x n) and wr[q][i] =
// sum_c omega_ci r_ci my_cq (svl x n), each sum taken over c in order.
void CurvatureSums(NewtonState& st) {
  const WorkingProblem& pr = st.pr;
  EvalWork& work = st.work;
  const int s = st.s, n = st.n, l = st.l, svl = st.svl;
  double* pv = work.pv.data();
  double* wr = work.wr.data();
  std::fill(work.pv.begin(), work.pv.end(), 0.0);
  std::fill(work.wr.begin(), work.wr.end(), 0.0);
  for (int c = 0; c < l; ++c) {
    const double* v = work.v.data() + Index(c) * n;
    for (int j = 0; j < s; ++j) {
      const double part = pr.Part[Index(j) * l + c];
      double* row = pv + Index(j) * n;
      for (int i = 0; i < n; ++i) row[i] += part * v[i];
    }
    const double* omega = work.omega.data() + Index(c) * n;
    const double* r = pr.ResidByChannel + Index(c) * n;
    for (int q = 0; q < svl; ++q) {
      const double my = work.my[Index(c) * svl + q];
      double* row = wr + Index(q) * n;
      for (int i = 0; i < n; ++i) row[i] += omega[i] * r[i] * my;
    }
  }
}

// The second-derivative terms of point i from the sums of CurvatureSums:
// H_tu -= sum_c S_ci,tu v_ci = sum_j E_tu[j] (sum_c Part_jc v_ci), and
// H_tu -= sum_c omega_ci r_ci sum_q my_cq E_tu[q].
void PointCurvatureTerms(NewtonState& st, int i) {
  EvalWork& work = st.work;
  const int s = st.s, sv = st.sv, n = st.n, svl = st.svl;
  const double* E = work.E.data();
  double* H = work.H.data();
  const double* pv = work.pv.data() + i;
  const double* wr = work.wr.data() + i;
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u) {
      const double* Etu = E + (Index(t) * sv + u) * s;
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += Etu[j] * pv[Index(j) * n];
      for (int q = 0; q < svl; ++q) sum += Etu[q] * wr[Index(q) * n];
      H[Index(t) * sv + u] -= sum;
    }
}

// Point i: sensitivities, the model derivatives J and (projection) K_t, the
// second-derivative terms of the Hessian, and (no projection) the gradient
// and the whole Hessian contribution of the point.
void PointTerms(NewtonState& st, int i, double* g) {
  WorkingProblem& pr = st.pr;
  EvalWork& work = st.work;
  const int s = st.s, sv = st.sv, n = st.n, l = st.l, svl = st.svl;
  const double* ci = pr.Conc + Index(i) * s;
  const double* W = pr.SqrtWByChannel;
  const double* Resid = pr.ResidByChannel;
  const double* Part = pr.Part;
  const double* D = work.D.data();
  const double* E = work.E.data();
  double* H = work.H.data();
  double* Jc = work.Jc.data();
  PointDerivatives(st, i);
  auto Eat = [&](int t, int u) { return E + (Index(t) * sv + u) * s; };

  for (int c = 0; c < l; ++c) {
    // Species without a signal in the channel (part exactly 0) add only +0
    // or -0 to these sums, which start at +0: skipped, no bit changes.
    for (int t = 0; t < sv; ++t) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j) {
        const double part = Part[Index(j) * l + c];
        if (part != 0.0) sum += D[Index(j) * sv + t] * ci[j] * part;
      }
      Jc[t] = sum;
    }
    const Index x = Index(c) * n + i;
    if (!st.project) {
      const double* wv = work.w.data();
      for (int t = 0; t < sv; ++t) {
        g[t] -= wv[x] * Resid[x] * W[x] * Jc[t];
        for (int u = t; u < sv; ++u) {
          const double* Etu = Eat(t, u);
          double S = 0.0;
          for (int j = 0; j < s; ++j) {
            const double part = Part[Index(j) * l + c];
            if (part != 0.0) S += Etu[j] * part;
          }
          H[Index(t) * sv + u] += wv[x] * W[x] * (W[x] * Jc[t] * Jc[u] - Resid[x] * S);
        }
      }
    } else {
      for (int t = 0; t < sv; ++t) st.JJ(t, c)[i] = Jc[t];
    }
  }
  if (!st.project) return;

  // K_t[i][q] = C_iq D_i[q][t].
  for (int t = 0; t < sv; ++t)
    for (int q = 0; q < svl; ++q) st.Kt(t)[Index(i) * svl + q] = ci[q] * D[Index(q) * sv + t];
  PointCurvatureTerms(st, i);
}

// Channel c of the projection: the terms of the derivative of the projection
// with the unprojected and with the projected Jacobian, and JJ_t[c] turned
// into the projected Jacobian (see the note above).
void ChannelProjection(NewtonState& st, int c) {
  EvalWork& work = st.work;
  const int sv = st.sv, n = st.n, svl = st.svl, s = st.s;
  const double* Conc = st.pr.Conc;
  const double* W = st.pr.SqrtWByChannel;
  const double* Resid = st.pr.ResidByChannel;
  const double* M = st.Mc(c);
  const double* my = work.my.data() + Index(c) * svl;
  const double* v = work.v.data() + Index(c) * n;
  double* H = work.H.data();
  auto vec = [&](std::vector<double>& a, int t) { return a.data() + Index(t) * svl; };

  // h_t = M^T (a J_t), k_t = K_t^T v, e_t = K_t^T z.
  for (int t = 0; t < sv; ++t) {
    const double* Jt = st.JJ(t, c);
    const double* K = st.Kt(t);
    double* h = vec(work.hT, t);
    double* kk = vec(work.kT, t);
    double* e = vec(work.eT, t);
    for (int q = 0; q < svl; ++q) h[q] = kk[q] = e[q] = 0.0;
    for (int i = 0; i < n; ++i) {
      const Index x = Index(c) * n + i;
      const double aJ = st.RowScale(x) * Jt[i];
      const double z = work.omega[x] * work.omega[x] * W[x] * Resid[x];
      for (int q = 0; q < svl; ++q) {
        h[q] += M[Index(i) * svl + q] * aJ;
        kk[q] += K[Index(i) * svl + q] * v[i];
        e[q] += K[Index(i) * svl + q] * z;
      }
    }
  }
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u)
      H[Index(t) * sv + u] += ScalProd(svl, vec(work.hT, u), vec(work.kT, t)) +
                              ScalProd(svl, vec(work.hT, t), vec(work.kT, u));

  // JJ_t <- P_c^T JJ_t + (M e_t) / a; b_t = a JJ_t; kap_t = K_t my; mb_t = M^T b_t.
  for (int t = 0; t < sv; ++t) {
    double* Jt = st.JJ(t, c);
    const double* h = vec(work.hT, t);
    const double* e = vec(work.eT, t);
    const double* K = st.Kt(t);
    double* b = work.b.data() + Index(t) * n;
    double* kap = work.kap.data() + Index(t) * n;
    double* mb = vec(work.mb, t);
    for (int q = 0; q < svl; ++q) mb[q] = 0.0;
    for (int i = 0; i < n; ++i) {
      const Index x = Index(c) * n + i;
      double ch = 0.0, me = 0.0, km = 0.0;
      for (int q = 0; q < svl; ++q) {
        ch += Conc[Index(i) * s + q] * h[q];
        me += M[Index(i) * svl + q] * e[q];
        km += K[Index(i) * svl + q] * my[q];
      }
      Jt[i] = (Jt[i] - ch) + WeightedQuotient(me, st.RowScale(x));
      b[i] = st.RowScale(x) * Jt[i];
      kap[i] = km;
      for (int q = 0; q < svl; ++q) mb[q] += M[Index(i) * svl + q] * b[i];
    }
  }
  // y^T G_ct b_u = kap_t . b_u - k_t . mb_u, symmetrised in t and u.
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u) {
      const double* bt = work.b.data() + Index(t) * n;
      const double* bu = work.b.data() + Index(u) * n;
      const double* kt = work.kap.data() + Index(t) * n;
      const double* ku = work.kap.data() + Index(u) * n;
      H[Index(t) * sv + u] += (ScalProd(n, kt, bu) - ScalProd(svl, vec(work.kT, t), vec(work.mb, u))) +
                              (ScalProd(n, ku, bt) - ScalProd(svl, vec(work.kT, u), vec(work.mb, t)));
    }
}

// The gradient and the Gauss-Newton part of the Hessian from the projected
// Jacobian.
void ProjectedGradient(NewtonState& st, double* g) {
  const int sv = st.sv, n = st.n, l = st.l;
  const double* W = st.pr.SqrtWByChannel;
  const double* w = st.work.w.data();
  double* H = st.work.H.data();
  for (int t = 0; t < sv; ++t) {
    double sum = 0.0;
    for (int c = 0; c < l; ++c) {
      const double* Jt = st.JJ(t, c);
      for (int i = 0; i < n; ++i) sum += st.Y(Index(c) * n + i) * Jt[i];
    }
    g[t] = -sum;
    for (int u = t; u < sv; ++u) {
      double hsum = 0.0;
      for (int c = 0; c < l; ++c) {
        const double* Jt = st.JJ(t, c);
        const double* Ju = st.JJ(u, c);
        for (int i = 0; i < n; ++i) {
          const Index x = Index(c) * n + i;
          hsum += w[x] * (W[x] * W[x]) * Jt[i] * Ju[i];
        }
      }
      H[Index(t) * sv + u] += hsum;
    }
  }
}

}  // namespace

namespace {

// The Newton evaluation's sums when every channel weighs its rows alike
// (shared_row_weights.h): point by point the sensitivities, the rows of the
// shared blocks, the second-derivative terms and the criterion; then the
// channel sums. The residual v of the curvature terms is y itself (see
// ProjectedResidual).
void SharedRowsNewton(NewtonState& st, double* g, double& F) {
  WorkingProblem& pr = st.pr;
  EvalWork& work = st.work;
  CurvatureSums(st);
  BeginSharedRows(pr, st.sigma, st.k, work);
  for (int i = 0; i < st.n; ++i) {
    PointDerivatives(st, i);
    SharedPointRows(pr, i, work.D.data(), work);
    PointCurvatureTerms(st, i);
    AddPointCriterion(pr, i, st.sigma, st.k, F);
  }
  SharedWeightsNewtonTerms(pr, g, work.H.data(), work);
}

}  // namespace

double EvalNewton(WorkingProblem& pr, const EvalArgs& args, double* p, double* g, double* q) {
  EvalWork work(pr, true);
  return EvalNewton(pr, args, p, g, q, work);
}

double EvalNewton(WorkingProblem& pr, const EvalArgs& args, double* p, double* g, double* q, EvalWork& work) {
  const int sv = pr.sv;
  double& sigma = *args.sigma;

  // Equilibrium at every point (with the activity correction when it is on),
  // then residuals, sigma, and the factor fit's weights and M_c.
  SolveAllPoints(pr, args.compSpecies, pr.Act == 1, work, args.equilibrium);  // the Newton evaluation: ActivityApplies
  FitResiduals(pr, args.k, sigma, work);

  NewtonState st{pr, work, pr.s, pr.mTot, sv, pr.n, pr.l, pr.svl, sigma, args.k, pr.svl > 0 && sv > 0};
  const bool shared = sv > 0 && RowWeightsShared(pr, sigma, args.k, work.omega.data());
  ProjectedResidual(st, shared);

  std::fill(work.H.begin(), work.H.end(), 0.0);
  for (int t = 0; t < sv; ++t) g[t] = 0.0;
  double F = 0.0;
  if (shared) {
    // Every channel weighs its rows alike: the channel sums from Gram
    // matrices, point by point only the sensitivities and the curvature.
    SharedRowsNewton(st, g, F);
  } else {
    if (st.project) CurvatureSums(st);
    for (int i = 0; i < pr.n; ++i) {
      if (sv > 0) PointTerms(st, i, g);
      AddPointCriterion(pr, i, sigma, args.k, F);
    }
    if (st.project) {
      for (int c = 0; c < pr.l; ++c) ChannelProjection(st, c);
      ProjectedGradient(st, g);
    }
  }

  if (sv > 0) {
    const double* H = work.H.data();
    ModifiedNewtonStep(sv, H, g, p, q, work);
    for (int t = 0; t < sv; ++t)
      for (int u = 0; u < sv; ++u) pr.InfoMat[Index(t) * sv + u] = u >= t ? H[Index(t) * sv + u] : H[Index(u) * sv + t];
  }
  return args.dofBeta * sigma + F;
}

}  // namespace kvorn
