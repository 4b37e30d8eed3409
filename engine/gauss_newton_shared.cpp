// The Gauss-Newton step from Gram matrices when every channel weighs its
// rows alike (see the header for the arrangement).
#include "engine/gauss_newton_shared.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/robust.h"
#include "matvek.h"

namespace kvorn {
namespace {

using Index = std::ptrdiff_t;

bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The sizes and arrays of one step: na absorbing species, the blocks
// T (n x na sv), and the row weights a_i = omega_i W_i of channel 0.
// The parts of the absorbing species are held scaled by 2^-e, their largest
// |value| in [0.5, 1), and T by 2^e: J_c = sum_a Part_ac T_a is the same
// product, while sums of products of two parts (of order units^2) neither
// underflow nor overflow.
struct Shared {
  WorkingProblem& pr;
  EvalWork& work;
  int s, sv, n, l, svl, na;
  int width;            // na sv: the columns of T
  double tScale = 1.0;  // 2^e
  double PartOf(int a, int c) const { return work.sharedPart[Index(a) * l + c]; }
};

// The species whose part is not 0 in some channel; the others add nothing
// to any channel's model derivatives.
int ListAbsorbing(const WorkingProblem& pr, EvalWork& work) {
  int na = 0;
  for (int j = 0; j < pr.s; ++j) {
    const double* part = pr.Part + Index(j) * pr.l;
    if (std::any_of(part, part + pr.l, [](double v) { return v != 0.0; })) work.absorbing[na++] = j;
  }
  return na;
}

// The parts of the absorbing species scaled by 2^-e (sharedPart, na x l);
// returns 2^e.
double ScaleParts(Shared& sh) {
  double largest = 0.0;
  for (int a = 0; a < sh.na; ++a) {
    const double* part = sh.pr.Part + Index(sh.work.absorbing[a]) * sh.l;
    for (int c = 0; c < sh.l; ++c) largest = std::fmax(largest, std::fabs(part[c]));
  }
  int e = 0;
  if (std::isfinite(largest) && largest > 0.0) (void)std::frexp(largest, &e);
  e = std::clamp(e, -1022, 1023);
  const double down = std::ldexp(1.0, -e);
  for (int a = 0; a < sh.na; ++a) {
    const double* part = sh.pr.Part + Index(sh.work.absorbing[a]) * sh.l;
    for (int c = 0; c < sh.l; ++c) sh.work.sharedPart[Index(a) * sh.l + c] = part[c] * down;
  }
  return std::ldexp(1.0, e);
}

// S_a[i][t] = a_i Dc_i[j_a][t], then (svl > 0) T_a = S_a - X (M^T S_a): the
// weighted derivatives projected off the span of the weighted design matrix
// X[i][q] = Conc_iq W_i omega_i.
void ProjectedDerivatives(Shared& sh) {
  const int n = sh.n, sv = sh.sv, s = sh.s, svl = sh.svl, width = sh.width;
  EvalWork& work = sh.work;
  double* T = work.sharedT.data();
  for (int i = 0; i < n; ++i) {
    const double a = work.rowWeight[i] * sh.tScale;
    const double* Dc = work.Dcpoint.data() + Index(i) * s * sv;
    for (int b = 0; b < sh.na; ++b)
      for (int t = 0; t < sv; ++t) T[Index(i) * width + Index(b) * sv + t] = a * Dc[Index(work.absorbing[b]) * sv + t];
  }
  if (svl == 0) return;
  const double* M = work.X.data();  // channel 0's (X^+)^T, n x svl
  double* MtS = work.sharedMtS.data();
  std::fill_n(MtS, Index(svl) * width, 0.0);
  for (int i = 0; i < n; ++i)
    for (int q = 0; q < svl; ++q) {
      const double m = M[Index(i) * svl + q];
      for (int u = 0; u < width; ++u) MtS[Index(q) * width + u] += m * T[Index(i) * width + u];
    }
  // X[i][q] = Conc_iq a_i.
  for (int i = 0; i < n; ++i) {
    const double* ci = sh.pr.Conc + Index(i) * s;
    for (int u = 0; u < width; ++u) {
      double sum = 0.0;
      for (int q = 0; q < svl; ++q) sum += ci[q] * work.rowWeight[i] * MtS[Index(q) * width + u];
      T[Index(i) * width + u] -= sum;
    }
  }
}

// Pm_c[t][q] = sum_i omega_i a_i Conc_iq D_i[q][t] r_ci for every channel
// (l x sv svl): the derivative terms of each channel's factor fit.
void FactorFitTerms(Shared& sh) {
  const int n = sh.n, sv = sh.sv, s = sh.s, svl = sh.svl, l = sh.l;
  const int sq = sv * svl;
  EvalWork& work = sh.work;
  double* K = work.sharedK.data();
  for (int i = 0; i < n; ++i) {
    const double* ci = sh.pr.Conc + Index(i) * s;
    const double* D = work.Dpoint.data() + Index(i) * s * sv;
    const double wa = work.stepWeight[i] * work.rowWeight[i];
    for (int t = 0; t < sv; ++t)
      for (int q = 0; q < svl; ++q) K[Index(i) * sq + Index(t) * svl + q] = wa * ci[q] * D[Index(q) * sv + t];
  }
  double* Pm = work.sharedPm.data();
  std::fill_n(Pm, Index(l) * sq, 0.0);
  for (int c = 0; c < l; ++c) {
    double* Pc = Pm + Index(c) * sq;
    const double* r = sh.pr.ResidByChannel + Index(c) * n;
    for (int i = 0; i < n; ++i) {
      const double ri = r[i];
      const double* Ki = K + Index(i) * sq;
      for (int u = 0; u < sq; ++u) Pc[u] += Ki[u] * ri;
    }
  }
}

// The upper triangle of J^T J = sum_c J_c^T J_c into InfoMat, mirrored.
void InformationMatrix(Shared& sh) {
  const int n = sh.n, sv = sh.sv, svl = sh.svl, l = sh.l, na = sh.na, width = sh.width;
  const int sq = sv * svl;
  EvalWork& work = sh.work;
  const double* T = work.sharedT.data();
  double* info = sh.pr.InfoMat;
  std::fill_n(info, Index(sv) * sv, 0.0);

  // Gram of T (upper triangle) and the sums over channels of Part_ac Part_bc.
  double* G = work.gramTT.data();
  std::fill_n(G, Index(width) * width, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* Ti = T + Index(i) * width;
    for (int u = 0; u < width; ++u) {
      const double tu = Ti[u];
      for (int v = u; v < width; ++v) G[Index(u) * width + v] += tu * Ti[v];
    }
  }
  for (int u = 0; u < width; ++u)
    for (int v = 0; v < u; ++v) G[Index(u) * width + v] = G[Index(v) * width + u];
  double* Pi = work.partGram.data();
  for (int a = 0; a < na; ++a)
    for (int b = a; b < na; ++b) {
      double sum = 0.0;
      for (int c = 0; c < l; ++c) sum += sh.PartOf(a, c) * sh.PartOf(b, c);
      Pi[Index(a) * na + b] = sum;
      Pi[Index(b) * na + a] = sum;
    }
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u) {
      double sum = 0.0;
      for (int a = 0; a < na; ++a)
        for (int b = 0; b < na; ++b) sum += Pi[Index(a) * na + b] * G[(Index(a) * sv + t) * width + Index(b) * sv + u];
      info[Index(t) * sv + u] = sum;
    }
  if (svl > 0) {
    // M^T M (svl x svl), then sum_c Pm_c (M^T M) Pm_c^T. The cross terms
    // T_a^T M Pm_c^T vanish: M^T T_a = X^+ (I - X X^+) S_a = 0.
    const double* M = work.X.data();
    double* GMM = work.gramMM.data();
    std::fill_n(GMM, Index(svl) * svl, 0.0);
    for (int i = 0; i < n; ++i) {
      const double* Mi = M + Index(i) * svl;
      for (int q = 0; q < svl; ++q)
        for (int r = 0; r < svl; ++r) GMM[Index(q) * svl + r] += Mi[q] * Mi[r];
    }
    const double* Pm = work.sharedPm.data();
    double* PG = work.sharedPG.data();  // Pm_c M^T M of one channel, sv x svl
    for (int c = 0; c < l; ++c) {
      const double* Pc = Pm + Index(c) * sq;
      for (int t = 0; t < sv; ++t)
        for (int q = 0; q < svl; ++q) {
          double sum = 0.0;
          for (int r = 0; r < svl; ++r) sum += Pc[Index(t) * svl + r] * GMM[Index(r) * svl + q];
          PG[Index(t) * svl + q] = sum;
        }
      for (int t = 0; t < sv; ++t)
        for (int u = t; u < sv; ++u) {
          double sum = 0.0;
          for (int q = 0; q < svl; ++q) sum += PG[Index(t) * svl + q] * Pc[Index(u) * svl + q];
          info[Index(t) * sv + u] += sum;
        }
    }
  }
  for (int t = 0; t < sv; ++t)
    for (int u = 0; u < t; ++u) info[Index(t) * sv + u] = info[Index(u) * sv + t];
}

// g = sum_c J_c^T b_c with b_ci = -omega_i r_ci, which is
// sum_a T_a^T (sum_c Part_ac b_c): the terms Pm_c (M^T b_c) vanish, since
// b_c is the residual of the factor fit, orthogonal to the span of X.
void Gradient(Shared& sh, double* g) {
  const int n = sh.n, sv = sh.sv, l = sh.l, na = sh.na, width = sh.width;
  EvalWork& work = sh.work;
  const double* T = work.sharedT.data();
  const double* om = work.stepWeight.data();
  double* rho = work.sharedRho.data();  // n x na
  std::fill_n(rho, Index(n) * na, 0.0);
  for (int c = 0; c < l; ++c) {
    const double* r = sh.pr.ResidByChannel + Index(c) * n;
    for (int a = 0; a < na; ++a) {
      const double part = sh.PartOf(a, c);
      if (part == 0.0) continue;
      for (int i = 0; i < n; ++i) rho[Index(i) * na + a] += part * (-om[i] * r[i]);
    }
  }
  std::fill_n(g, sv, 0.0);
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < na; ++a) {
      const double ra = rho[Index(i) * na + a];
      for (int t = 0; t < sv; ++t) g[t] += T[Index(i) * width + Index(a) * sv + t] * ra;
    }
}

// p = sum over kept eigenpairs of J^T J of z_k (z_k . g) / lambda_k: the
// least-squares step of J p = -omega r with the singular values
// sqrt(lambda_k) of J not above kStepSvTol |J|_F dropped.
void StepFromEigenpairs(Shared& sh, const double* g, double* p) {
  const int sv = sh.sv;
  EvalWork& work = sh.work;
  const double* info = sh.pr.InfoMat;
  double norm2 = 0.0;
  for (int t = 0; t < sv; ++t) norm2 += info[Index(t) * sv + t];
  const double tol = kStepSvTol * std::sqrt(norm2);
  double* d = work.eigD.data();
  double* e = work.eigE.data();
  double* Z = work.eigZ.data();
  Tred(sv, info, d, e, Z);
  ImTql(sv, d, e, Z);
  std::fill_n(p, sv, 0.0);
  for (int k = 0; k < sv; ++k) {
    // Not a number, 0 or below (rounding of a singular direction), or a
    // singular value within the tolerance: dropped.
    if (!(d[k] > 0.0) || !(std::sqrt(d[k]) > tol)) continue;
    double zg = 0.0;
    for (int t = 0; t < sv; ++t) zg += Z[Index(t) * sv + k] * g[t];
    const double coef = zg / d[k];
    for (int t = 0; t < sv; ++t) p[t] += Z[Index(t) * sv + k] * coef;
  }
}

}  // namespace

bool RowWeightsShared(const WorkingProblem& pr, double sigma, double k, const double* omega) {
  const int n = pr.n, l = pr.l;
  const double* W = pr.SqrtWByChannel;
  const double* r = pr.ResidByChannel;
  for (int i = 0; i < n; ++i) {
    const double om0 = SqrtWeight(r[i], sigma, k);
    if (!std::isfinite(om0) || !std::isfinite(W[i])) return false;
    if (pr.svl > 0 && !SameBits(omega[i], om0)) return false;
    for (int c = 1; c < l; ++c) {
      const Index x = Index(c) * n + i;
      if (!SameBits(W[x], W[i])) return false;
      const double om = SqrtWeight(r[x], sigma, k);
      if (!SameBits(om, om0)) return false;
      if (pr.svl > 0 && !SameBits(omega[x], om)) return false;
    }
  }
  return true;
}

void SharedWeightsGaussNewtonStep(WorkingProblem& pr, double sigma, double k, double* p, double* g, EvalWork& work) {
  const int n = pr.n;
  for (int i = 0; i < n; ++i) {
    work.stepWeight[i] = SqrtWeight(pr.ResidByChannel[i], sigma, k);
    work.rowWeight[i] = work.stepWeight[i] * pr.SqrtWByChannel[i];
  }
  Shared sh{pr, work, pr.s, pr.sv, n, pr.l, pr.svl, 0, 0};
  sh.na = ListAbsorbing(pr, work);
  sh.width = sh.na * sh.sv;
  sh.tScale = ScaleParts(sh);
  ProjectedDerivatives(sh);
  if (sh.svl > 0) FactorFitTerms(sh);
  InformationMatrix(sh);
  Gradient(sh, g);
  StepFromEigenpairs(sh, g, p);
}

}  // namespace kvorn
