// The Gauss-Newton step from Gram matrices when every channel weighs its
// rows alike (see the header for the arrangement).
#include "engine/shared_row_weights.h"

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

// The sizes and arrays of one evaluation: na absorbing species, the blocks
// T (n x na sv), and the row weights a_i = omega_i W_i of channel 0.
// The parts of the absorbing species are held scaled by 2^-e, their largest
// |value| in [0.5, 1), and T by 2^e: J_c = sum_a Part_ac T_a is the same
// product, while sums of products of two parts (of order units^2) neither
// underflow nor overflow.
struct Shared {
  WorkingProblem& pr;
  EvalWork& work;
  int s, sv, n, l, svl, na;
  int width;  // na sv: the columns of T
  Shared(WorkingProblem& problem, EvalWork& w)
      : pr(problem), work(w), s(problem.s), sv(problem.sv), n(problem.n), l(problem.l), svl(problem.svl),
        na(w.sharedSpecies), width(w.sharedSpecies * problem.sv) {}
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
double ScaleParts(const WorkingProblem& pr, int na, EvalWork& work) {
  double largest = 0.0;
  for (int a = 0; a < na; ++a) {
    const double* part = pr.Part + Index(work.absorbing[a]) * pr.l;
    for (int c = 0; c < pr.l; ++c) largest = std::fmax(largest, std::fabs(part[c]));
  }
  int e = 0;
  if (std::isfinite(largest) && largest > 0.0) (void)std::frexp(largest, &e);
  e = std::clamp(e, -1022, 1023);
  const double down = std::ldexp(1.0, -e);
  for (int a = 0; a < na; ++a) {
    const double* part = pr.Part + Index(work.absorbing[a]) * pr.l;
    for (int c = 0; c < pr.l; ++c) work.sharedPart[Index(a) * pr.l + c] = part[c] * down;
  }
  return std::ldexp(1.0, e);
}

// T_a = S_a - X (M^T S_a) (svl > 0): the weighted derivatives S_a, rows set
// by SharedPointRows, projected off the span of the weighted design matrix
// X[i][q] = Conc_iq a_i. Keeps M^T S in sharedMtS.
void ProjectedDerivatives(Shared& sh) {
  const int n = sh.n, s = sh.s, svl = sh.svl, width = sh.width;
  EvalWork& work = sh.work;
  double* T = work.sharedT.data();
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

// Pm_c[t][q] = sum_i K_i[t][q] omega_i a_i r_ci for every channel
// (l x sv svl): the derivative terms of each channel's factor fit.
void FactorFitTerms(Shared& sh) {
  const int n = sh.n, sv = sh.sv, svl = sh.svl, l = sh.l;
  const int sq = sv * svl;
  EvalWork& work = sh.work;
  const double* K = work.sharedK.data();
  double* Pm = work.sharedPm.data();
  double* wr = work.sharedWr.data();
  for (int c = 0; c < l; ++c) {
    const double* r = sh.pr.ResidByChannel + Index(c) * n;
    for (int i = 0; i < n; ++i) wr[i] = work.stepWeight[i] * work.rowWeight[i] * r[i];
    MultMtV(n, sq, K, wr, Pm + Index(c) * sq);  // Pm_c = K^T (omega a r_c)
  }
}

// PG = Pm_c M^T M (sv x svl) for one channel's Pm_c, with M^T M in gramMM.
void TimesGramOfM(const Shared& sh, const double* Pc, double* PG) {
  const int sv = sh.sv, svl = sh.svl;
  const double* GMM = sh.work.gramMM.data();
  for (int t = 0; t < sv; ++t)
    for (int q = 0; q < svl; ++q) {
      double sum = 0.0;
      for (int r = 0; r < svl; ++r) sum += Pc[Index(t) * svl + r] * GMM[Index(r) * svl + q];
      PG[Index(t) * svl + q] = sum;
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
      TimesGramOfM(sh, Pc, PG);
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
    for (int i = 0; i < n; ++i) {
      const double b = -om[i] * r[i];
      double* rhoI = rho + Index(i) * na;
      for (int a = 0; a < na; ++a) {
        const double part = sh.PartOf(a, c);
        if (part != 0.0) rhoI[a] += part * b;
      }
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
  if (FactorsBounded(pr)) return false;  // a design matrix per channel
  const int n = pr.n, l = pr.l;
  const double* W = pr.SqrtWByChannel;
  const double* r = pr.ResidByChannel;
  const RobustWeights weights(sigma, k);
  for (int i = 0; i < n; ++i) {
    const double om0 = weights.Sqrt(r[i]);
    if (!std::isfinite(om0) || !std::isfinite(W[i])) return false;
    if (pr.svl > 0 && !SameBits(omega[i], om0)) return false;
    for (int c = 1; c < l; ++c) {
      const Index x = Index(c) * n + i;
      if (!SameBits(W[x], W[i])) return false;
      const double om = weights.Sqrt(r[x]);
      if (!SameBits(om, om0)) return false;
      if (pr.svl > 0 && !SameBits(omega[x], om)) return false;
    }
  }
  return true;
}

void BeginSharedRows(const WorkingProblem& pr, double sigma, double k, EvalWork& work) {
  for (int i = 0; i < pr.n; ++i) {
    work.stepWeight[i] = SqrtWeight(pr.ResidByChannel[i], sigma, k);
    work.rowWeight[i] = work.stepWeight[i] * pr.SqrtWByChannel[i];
  }
  work.sharedSpecies = ListAbsorbing(pr, work);
  work.sharedScale = ScaleParts(pr, work.sharedSpecies, work);
}

void SharedPointRows(const WorkingProblem& pr, int i, const double* D, EvalWork& work) {
  const int s = pr.s, sv = pr.sv, svl = pr.svl, width = work.sharedSpecies * sv;
  const double* ci = pr.Conc + Index(i) * s;
  const double a = work.rowWeight[i] * work.sharedScale;
  double* Ti = work.sharedT.data() + Index(i) * width;
  for (int b = 0; b < work.sharedSpecies; ++b) {
    const int j = work.absorbing[b];
    for (int t = 0; t < sv; ++t) Ti[Index(b) * sv + t] = a * (D[Index(j) * sv + t] * ci[j]);
  }
  double* Ki = work.sharedK.data() + Index(i) * sv * svl;
  for (int t = 0; t < sv; ++t)
    for (int q = 0; q < svl; ++q) Ki[Index(t) * svl + q] = ci[q] * D[Index(q) * sv + t];
}

void SharedWeightsGaussNewtonStep(WorkingProblem& pr, double sigma, double k, double* p, double* g, EvalWork& work) {
  BeginSharedRows(pr, sigma, k, work);
  for (int i = 0; i < pr.n; ++i) SharedPointRows(pr, i, work.Dpoint.data() + Index(i) * pr.s * pr.sv, work);
  Shared sh(pr, work);
  ProjectedDerivatives(sh);
  if (sh.svl > 0) FactorFitTerms(sh);
  InformationMatrix(sh);
  Gradient(sh, g);
  StepFromEigenpairs(sh, g, p);
}

namespace {

// h_t^c . k_u^c summed over the channels (B[t][u], sv x sv), with
// h_t^c = M^T (a J_t^c) = sum_a Part_ac (M^T S_a)[:, t] and k_u^c = K_u^T v_c:
// sum_a sum_q (M^T S_a)[q][t] (K_u^T pv_a)[q], with pv_a = sum_c Part_ac v_c
// as the curvature sums left it (work.pv, unscaled parts: the product with the
// scaled M^T S is scaled back once).
void ProjectionTerms(Shared& sh, double* B) {
  const int n = sh.n, sv = sh.sv, svl = sh.svl, na = sh.na, width = sh.width;
  const int sq = sv * svl;
  EvalWork& work = sh.work;
  const double* K = work.sharedK.data();
  double* KP = work.sharedKP.data();  // na x sv svl: K^T pv_a
  std::fill_n(KP, Index(na) * sq, 0.0);
  for (int a = 0; a < na; ++a) {
    const double* pv = work.pv.data() + Index(work.absorbing[a]) * n;
    for (int i = 0; i < n; ++i) {
      const double pa = pv[i];
      for (int u = 0; u < sq; ++u) KP[Index(a) * sq + u] += K[Index(i) * sq + u] * pa;
    }
  }
  const double* MtS = work.sharedMtS.data();
  const double unscale = 1.0 / work.sharedScale;
  for (int t = 0; t < sv; ++t)
    for (int u = 0; u < sv; ++u) {
      double sum = 0.0;
      for (int a = 0; a < na; ++a)
        for (int q = 0; q < svl; ++q) sum += MtS[Index(q) * width + Index(a) * sv + t] * KP[Index(a) * sq + Index(u) * svl + q];
      B[Index(t) * sv + u] = sum * unscale;
    }
}

// A[t][u] = sum_c (kap_t^c . b_u^c - k_t^c . (M^T b_u^c)), with kap_t^c =
// K_t my_c, k_t^c = K_t^T v_c and b_u^c = sum_a Part_ac T_a[:, u] + M Pm_c[u]
// (the weighted projected Jacobian; M^T T_a = 0, so M^T b_u^c = M^T M Pm_c[u]):
//   sum_a sum_q (sum_c Part_ac my_cq) (K_t^T T_a)[q][u]
// + sum_c sum_q sum_r my_cq (K_t^T M)[q][r] Pm_c[u][r]
// - sum_c sum_q Pm_c[t][q] (M^T M Pm_c[u])[q].
// In the last line k_t^c = Pm_c[t]: the residual y_c = w W r_c of rows
// weighed alike is omega^2 W r_c (w = omega^2 on either branch of the
// weights), so C^T y_c = X^T (omega r_c) = 0 (the factor fit's normal
// equations), the projected residual v_c = y_c - a M C^T y_c is y_c, and
// K^T y_c = K^T (omega a r_c) = Pm_c.
void ResidualCurvatureTerms(Shared& sh, double* A) {
  const int n = sh.n, sv = sh.sv, svl = sh.svl, l = sh.l, na = sh.na, width = sh.width;
  const int sq = sv * svl;
  EvalWork& work = sh.work;
  const double* K = work.sharedK.data();
  const double* T = work.sharedT.data();
  const double* M = work.X.data();
  const double* my = work.my.data();
  const double* Pm = work.sharedPm.data();
  std::fill_n(A, Index(sv) * sv, 0.0);

  // K^T T (sv svl x width) and K^T M (sv svl x svl).
  double* KT = work.sharedKT.data();
  double* KM = work.sharedKM.data();
  std::fill_n(KT, Index(sq) * width, 0.0);
  std::fill_n(KM, Index(sq) * svl, 0.0);
  for (int i = 0; i < n; ++i) {
    const double* Ki = K + Index(i) * sq;
    const double* Ti = T + Index(i) * width;
    const double* Mi = M + Index(i) * svl;
    for (int x = 0; x < sq; ++x) {
      const double kx = Ki[x];
      for (int u = 0; u < width; ++u) KT[Index(x) * width + u] += kx * Ti[u];
      for (int r = 0; r < svl; ++r) KM[Index(x) * svl + r] += kx * Mi[r];
    }
  }
  // sum_c Part_ac my_c (na x svl).
  double* Amy = work.sharedAmy.data();
  std::fill_n(Amy, Index(na) * svl, 0.0);
  for (int c = 0; c < l; ++c)
    for (int a = 0; a < na; ++a) {
      const double part = sh.PartOf(a, c);
      for (int q = 0; q < svl; ++q) Amy[Index(a) * svl + q] += part * my[Index(c) * svl + q];
    }
  for (int t = 0; t < sv; ++t)
    for (int u = 0; u < sv; ++u) {
      double sum = 0.0;
      for (int a = 0; a < na; ++a)
        for (int q = 0; q < svl; ++q)
          sum += Amy[Index(a) * svl + q] * KT[(Index(t) * svl + q) * width + Index(a) * sv + u];
      A[Index(t) * sv + u] = sum;
    }

  // Per channel: phi = my_c^T (K_t^T M) and Pm_c M^T M.
  double* phi = work.sharedPhi.data();  // sv x svl
  double* PG = work.sharedPG.data();    // sv x svl
  for (int c = 0; c < l; ++c) {
    const double* Pc = Pm + Index(c) * sq;
    const double* myc = my + Index(c) * svl;
    for (int t = 0; t < sv; ++t)
      for (int r = 0; r < svl; ++r) {
        double sum = 0.0;
        for (int q = 0; q < svl; ++q) sum += myc[q] * KM[(Index(t) * svl + q) * svl + r];
        phi[Index(t) * svl + r] = sum;
      }
    TimesGramOfM(sh, Pc, PG);
    for (int t = 0; t < sv; ++t)
      for (int u = 0; u < sv; ++u) {
        double sum = 0.0;
        for (int q = 0; q < svl; ++q)
          sum += phi[Index(t) * svl + q] * Pc[Index(u) * svl + q] - Pc[Index(t) * svl + q] * PG[Index(u) * svl + q];
        A[Index(t) * sv + u] += sum;
      }
  }
}

}  // namespace

void SharedWeightsNewtonTerms(WorkingProblem& pr, double* g, double* H, EvalWork& work) {
  Shared sh(pr, work);
  const int sv = sh.sv;
  ProjectedDerivatives(sh);
  if (sh.svl > 0) FactorFitTerms(sh);
  // The Gauss-Newton part J^T J and the gradient.
  InformationMatrix(sh);
  Gradient(sh, g);
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u) H[Index(t) * sv + u] += pr.InfoMat[Index(t) * sv + u];
  if (sh.svl == 0) return;
  // The derivative of the projection, with the unprojected and the
  // projected Jacobian, each symmetrised in t and u.
  double* B = work.sharedB.data();
  ProjectionTerms(sh, B);
  double* A = work.sharedA.data();
  ResidualCurvatureTerms(sh, A);
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u)
      H[Index(t) * sv + u] += (B[Index(t) * sv + u] + B[Index(u) * sv + t]) + (A[Index(t) * sv + u] + A[Index(u) * sv + t]);
}

}  // namespace kvorn
