// Synthetic fit tasks made from known constants and spectra, in the client's
// units and layouts (decimal log constants, n x l measurements, weights), for
// tests and benchmarks of whole fits. The equilibrium concentrations behind
// the data come from a small mass-balance solver of this header, independent
// of the engine's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/fit_records.h"

namespace kvorn::synthetic {

// What a task is made from. Species and component indices 0-based; the lists
// UC, UV, UP ascending, as the client gives them.
struct Recipe {
  int s = 0, m = 0, n = 0, l = 0;
  std::vector<double> V;            // s x m stoichiometry
  std::vector<double> logBeta;      // s true decimal log constants
  std::vector<double> TC;           // n x m: totals, or free concentrations of the components in UV
  std::vector<std::int32_t> UC, UV, UP;
  std::vector<double> VC;           // sv x sv; empty: identity
  std::vector<double> BPart;        // s; empty: zeros
  std::vector<double> part;         // s x l true intensity factors
  std::vector<double> startOffset;  // sv: start parameter = true parameter + offset
  double noise = 0.0;               // standard deviation of the Gaussian noise of Prop
  unsigned seed = 1;
  std::vector<std::pair<int, int>> outliers;  // (point, channel) measurements moved by outlierShift
  double outlierShift = 0.0;
};

// Free concentrations and species concentrations of one point by Newton's
// method on the logarithms of the free concentrations of the components with
// given totals. logK: s natural-log constants; t: m values (totals or free
// concentrations); isFree: m flags. Returns the s species concentrations.
inline std::vector<double> SolvePoint(int s, int m, const double* V, const double* lnBeta, const double* t,
                                      const std::vector<bool>& isFree) {
  std::vector<double> lnx(m);
  for (int c = 0; c < m; ++c) lnx[c] = std::log(isFree[c] ? t[c] : t[c] * 0.5);
  std::vector<double> conc(s), F(m), J(static_cast<std::size_t>(m) * m), d(m);
  auto species = [&] {
    for (int j = 0; j < s; ++j) {
      double e = lnBeta[j];
      for (int c = 0; c < m; ++c) e += V[j * m + c] * lnx[c];
      conc[j] = std::exp(e);
    }
  };
  for (int it = 0; it < 500; ++it) {
    species();
    double worst = 0.0;
    for (int a = 0; a < m; ++a) {
      F[a] = 0.0;
      if (isFree[a]) continue;
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += V[j * m + a] * conc[j];
      F[a] = sum - t[a];
      worst = std::fmax(worst, std::fabs(F[a]) / t[a]);
    }
    if (worst < 1e-14) return conc;
    // J[a][b] = d F_a / d ln x_b; unit rows for the free components.
    for (int a = 0; a < m; ++a)
      for (int b = 0; b < m; ++b) {
        double sum = 0.0;
        if (isFree[a] || isFree[b]) {
          sum = (a == b) ? 1.0 : 0.0;
        } else {
          for (int j = 0; j < s; ++j) sum += V[j * m + a] * V[j * m + b] * conc[j];
        }
        J[a * m + b] = sum;
      }
    // Gaussian elimination with partial pivoting: J d = F.
    d = F;
    for (int c = 0; c < m; ++c) {
      int piv = c;
      for (int r = c + 1; r < m; ++r)
        if (std::fabs(J[r * m + c]) > std::fabs(J[piv * m + c])) piv = r;
      if (piv != c) {
        for (int k = 0; k < m; ++k) std::swap(J[c * m + k], J[piv * m + k]);
        std::swap(d[c], d[piv]);
      }
      for (int r = c + 1; r < m; ++r) {
        const double f = J[r * m + c] / J[c * m + c];
        for (int k = c; k < m; ++k) J[r * m + k] -= f * J[c * m + k];
        d[r] -= f * d[c];
      }
    }
    for (int c = m - 1; c >= 0; --c) {
      double sum = d[c];
      for (int k = c + 1; k < m; ++k) sum -= J[c * m + k] * d[k];
      d[c] = sum / J[c * m + c];
    }
    for (int c = 0; c < m; ++c) {
      const double step = std::fmax(-2.0, std::fmin(2.0, d[c]));  // at most a factor e^2 per step
      lnx[c] -= step;
    }
  }
  throw std::runtime_error("synthetic: mass balances did not converge");
}

// A task in the client's form, owning its arrays. Problem() lends them to a
// FitProblem; the task must outlive it and must not be copied meanwhile.
struct Task {
  int s = 0, m = 0, sv = 0, n = 0, l = 0, svl = 0, su = 0;
  std::vector<double> V, VC, Beta, Prop, Resid, TC, Conc, MolConc, Part, W, InfoMat, BPart;
  std::vector<std::int32_t> UC, UV, UP;
  // The truth behind the data.
  std::vector<double> trueParams;  // sv refined parameters, decimal logs
  std::vector<double> truePart;    // s x l
  std::vector<double> trueConc;    // n x s

  FitProblem Problem() {
    FitProblem P{};
    P.s = s;
    P.m = m;
    P.sv = sv;
    P.n = n;
    P.l = l;
    P.svl = svl;
    P.su = su;
    P.V = V.data();
    P.VC = sv > 0 ? VC.data() : nullptr;
    P.Beta = Beta.data();
    P.Prop = Prop.data();
    P.Resid = Resid.data();
    P.TC = TC.data();
    P.Conc = Conc.data();
    P.MolConc = MolConc.data();
    P.Part = Part.data();
    P.W = W.data();
    P.InfoMat = sv > 0 ? InfoMat.data() : nullptr;
    P.Vol = nullptr;
    P.Face = nullptr;
    P.UC = sv > 0 ? UC.data() : nullptr;
    P.UV = su > 0 ? UV.data() : nullptr;
    P.UP = svl > 0 ? UP.data() : nullptr;
    P.BPart = BPart.empty() ? nullptr : BPart.data();
    P.Term = 0;
    P.Crit = 0.0;
    P.Scale = 0.0;
    P.CovFactor = 0.0;
    P.Charge = nullptr;
    P.Act = 0;
    return P;
  }
};

// Default options of a fit: Gauss-Newton, least squares.
inline FitOptions DefaultOptions(int method = 1, int metric = 0) {
  FitOptions O{};
  O.IterMax = 100;
  O.Metric = metric;
  O.Method = method;
  O.GradTol = 1e-8;
  O.MinStep = 1e-10;
  O.MaxStep = 10.0;
  O.TypeX = 1.0;
  O.TypeF = 1.0;
  O.StepTol = 1e-10;
  O.Alpha = 1e-4;
  return O;
}

// Builds the task: true concentrations from the true constants, Prop =
// Conc * Part plus noise and outliers, unit weights, the rows of UP in Part
// zeroed (they are to be fitted), the refined parameters moved by
// startOffset.
inline Task Make(const Recipe& r) {
  Task T;
  T.s = r.s;
  T.m = r.m;
  T.n = r.n;
  T.l = r.l;
  T.sv = static_cast<int>(r.UC.size());
  T.svl = static_cast<int>(r.UP.size());
  T.su = static_cast<int>(r.UV.size());
  const int s = r.s, m = r.m, n = r.n, l = r.l, sv = T.sv;
  T.V = r.V;
  T.TC = r.TC;
  T.UC = r.UC;
  T.UV = r.UV;
  T.UP = r.UP;
  T.VC = r.VC;
  if (T.VC.empty()) {
    T.VC.assign(static_cast<std::size_t>(sv) * sv, 0.0);
    for (int t = 0; t < sv; ++t) T.VC[t * sv + t] = 1.0;
  }
  T.BPart = r.BPart.empty() ? std::vector<double>(s, 0.0) : r.BPart;

  // The refined parameters that reproduce logBeta through VC and BPart:
  // solve VC theta = logBeta[UC] - BPart[UC] (VC is small and regular here).
  std::vector<double> A(T.VC), b(sv);
  for (int t = 0; t < sv; ++t) b[t] = r.logBeta[r.UC[t]] - T.BPart[r.UC[t]];
  for (int c = 0; c < sv; ++c) {
    int piv = c;
    for (int k = c + 1; k < sv; ++k)
      if (std::fabs(A[k * sv + c]) > std::fabs(A[piv * sv + c])) piv = k;
    for (int k = 0; k < sv; ++k) std::swap(A[c * sv + k], A[piv * sv + k]);
    std::swap(b[c], b[piv]);
    for (int k = c + 1; k < sv; ++k) {
      const double f = A[k * sv + c] / A[c * sv + c];
      for (int q = c; q < sv; ++q) A[k * sv + q] -= f * A[c * sv + q];
      b[k] -= f * b[c];
    }
  }
  T.trueParams.assign(sv, 0.0);
  for (int c = sv - 1; c >= 0; --c) {
    double sum = b[c];
    for (int k = c + 1; k < sv; ++k) sum -= A[c * sv + k] * T.trueParams[k];
    T.trueParams[c] = sum / A[c * sv + c];
  }

  // True concentrations.
  std::vector<bool> isFree(m, false);
  for (int c : r.UV) isFree[c] = true;
  std::vector<double> lnBeta(s);
  for (int j = 0; j < s; ++j) lnBeta[j] = r.logBeta[j] * std::log(10.0);
  T.trueConc.assign(static_cast<std::size_t>(n) * s, 0.0);
  for (int i = 0; i < n; ++i) {
    const std::vector<double> c = SolvePoint(s, m, r.V.data(), lnBeta.data(), &r.TC[i * m], isFree);
    for (int j = 0; j < s; ++j) T.trueConc[i * s + j] = c[j];
  }

  // Measurements.
  std::mt19937_64 rng(r.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  T.truePart = r.part;
  T.Prop.assign(static_cast<std::size_t>(n) * l, 0.0);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < l; ++c) {
      double y = 0.0;
      for (int j = 0; j < s; ++j) y += T.trueConc[i * s + j] * r.part[j * l + c];
      T.Prop[i * l + c] = y + r.noise * gauss(rng);
    }
  for (auto [i, c] : r.outliers) T.Prop[i * l + c] += r.outlierShift;
  T.W.assign(static_cast<std::size_t>(n) * l, 1.0);

  T.Part = r.part;
  for (int j : r.UP)
    for (int c = 0; c < l; ++c) T.Part[j * l + c] = 0.0;

  T.Beta = r.logBeta;
  for (int t = 0; t < sv; ++t)
    T.Beta[r.UC[t]] = T.trueParams[t] + (r.startOffset.empty() ? 0.0 : r.startOffset[t]);

  T.Resid.assign(static_cast<std::size_t>(n) * l, 0.0);
  T.Conc.assign(static_cast<std::size_t>(n) * s, 0.0);
  T.MolConc.assign(static_cast<std::size_t>(n) * s, 0.0);
  T.InfoMat.assign(static_cast<std::size_t>(sv) * sv, 0.0);
  return T;
}

// The same task with its species listed in another order: new species k is
// old species order[k]. The refined parameters keep their meaning: UC and UP
// are mapped and sorted, and VC and startOffset follow the new order of the
// parameters. paramOrder (optional out): new parameter t is old parameter
// paramOrder[t].
inline Recipe PermuteSpecies(const Recipe& r, const std::vector<int>& order, std::vector<int>* paramOrder = nullptr) {
  const int s = r.s, m = r.m, l = r.l;
  std::vector<int> where(s);  // old species -> new index
  for (int k = 0; k < s; ++k) where[order[k]] = k;
  Recipe q = r;
  for (int k = 0; k < s; ++k) {
    const int o = order[k];
    for (int c = 0; c < m; ++c) q.V[k * m + c] = r.V[o * m + c];
    q.logBeta[k] = r.logBeta[o];
    if (!r.BPart.empty()) q.BPart[k] = r.BPart[o];
    for (int c = 0; c < l; ++c) q.part[k * l + c] = r.part[o * l + c];
  }
  // Parameters by the ascending new index of their species.
  const int sv = static_cast<int>(r.UC.size());
  std::vector<int> params(sv);
  for (int t = 0; t < sv; ++t) params[t] = t;
  std::sort(params.begin(), params.end(), [&](int a, int b) { return where[r.UC[a]] < where[r.UC[b]]; });
  for (int t = 0; t < sv; ++t) q.UC[t] = where[r.UC[params[t]]];
  if (!r.VC.empty())
    for (int a = 0; a < sv; ++a)
      for (int b = 0; b < sv; ++b) q.VC[a * sv + b] = r.VC[params[a] * sv + params[b]];
  if (!r.startOffset.empty())
    for (int t = 0; t < sv; ++t) q.startOffset[t] = r.startOffset[params[t]];
  for (std::size_t t = 0; t < r.UP.size(); ++t) q.UP[t] = where[r.UP[t]];
  std::sort(q.UP.begin(), q.UP.end());
  if (paramOrder != nullptr) *paramOrder = params;
  return q;
}

// Covariance matrix of the refined parameters in decimal logs, as the report
// forms it: CovFactor times the inverse of InfoMat (sv x sv, regular here).
inline std::vector<double> Covariance(const FitProblem& P) {
  const int sv = P.sv;
  std::vector<double> A(P.InfoMat, P.InfoMat + static_cast<std::size_t>(sv) * sv);
  std::vector<double> inv(static_cast<std::size_t>(sv) * sv, 0.0);
  for (int t = 0; t < sv; ++t) inv[t * sv + t] = 1.0;
  for (int c = 0; c < sv; ++c) {
    int piv = c;
    for (int k = c + 1; k < sv; ++k)
      if (std::fabs(A[k * sv + c]) > std::fabs(A[piv * sv + c])) piv = k;
    for (int k = 0; k < sv; ++k) {
      std::swap(A[c * sv + k], A[piv * sv + k]);
      std::swap(inv[c * sv + k], inv[piv * sv + k]);
    }
    const double d = A[c * sv + c];
    for (int k = 0; k < sv; ++k) {
      A[c * sv + k] /= d;
      inv[c * sv + k] /= d;
    }
    for (int r = 0; r < sv; ++r) {
      if (r == c) continue;
      const double f = A[r * sv + c];
      for (int k = 0; k < sv; ++k) {
        A[r * sv + k] -= f * A[c * sv + k];
        inv[r * sv + k] -= f * inv[c * sv + k];
      }
    }
  }
  for (double& v : inv) v *= P.CovFactor;
  return inv;
}

// A Gaussian absorption band over l channels.
inline double Band(int c, int l, double centre, double width, double height) {
  const double x = (static_cast<double>(c) / (l > 1 ? l - 1 : 1) - centre) / width;
  return height * std::exp(-0.5 * x * x);
}

// M + L = ML, log beta = 4. Components M, L; species M, L, ML. The ligand is
// titrated into the metal; the spectrum of ML is unknown, M absorbs weakly
// and L not at all.
inline Recipe OneToOne(int n, int l, double noise, unsigned seed = 1) {
  Recipe r;
  r.s = 3;
  r.m = 2;
  r.n = n;
  r.l = l;
  r.V = {1, 0, 0, 1, 1, 1};
  r.logBeta = {0.0, 0.0, 4.0};
  r.TC.resize(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    r.TC[i * 2] = 1e-3;
    r.TC[i * 2 + 1] = 1e-3 * 3.0 * (i + 0.5) / n;
  }
  r.UC = {2};
  r.UP = {2};
  r.part.assign(static_cast<std::size_t>(3) * l, 0.0);
  for (int c = 0; c < l; ++c) {
    r.part[0 * l + c] = Band(c, l, 0.3, 0.15, 100.0);
    r.part[2 * l + c] = Band(c, l, 0.6, 0.2, 1000.0);
  }
  r.startOffset = {0.7};
  r.noise = noise;
  r.seed = seed;
  return r;
}

// Stepwise ML, ML2, ML3 (log beta 5, 9, 12). Species M, L, ML, ML2, ML3 in
// this order; the spectra of ML, ML2, ML3 unknown (UP moves them to the
// front), M and L transparent.
inline Recipe StepwiseML3(int n, int l, double noise, unsigned seed = 1) {
  Recipe r;
  r.s = 5;
  r.m = 2;
  r.n = n;
  r.l = l;
  r.V = {1, 0, 0, 1, 1, 1, 1, 2, 1, 3};
  r.logBeta = {0.0, 0.0, 5.0, 9.0, 12.0};
  r.TC.resize(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    r.TC[i * 2] = 1e-3;
    r.TC[i * 2 + 1] = 1e-3 * 5.0 * (i + 0.5) / n;
  }
  r.UC = {2, 3, 4};
  r.UP = {2, 3, 4};
  r.part.assign(static_cast<std::size_t>(5) * l, 0.0);
  for (int c = 0; c < l; ++c) {
    r.part[2 * l + c] = Band(c, l, 0.3, 0.15, 800.0);
    r.part[3 * l + c] = Band(c, l, 0.5, 0.15, 1200.0);
    r.part[4 * l + c] = Band(c, l, 0.7, 0.15, 1500.0);
  }
  r.startOffset = {0.4, -0.5, 0.6};
  r.noise = noise;
  r.seed = seed;
  return r;
}

// A diprotic acid H2L (log beta of HL 9, of H2L 13) against a fixed free
// proton concentration (pH 3 to 11). Components L (total given) and H (free
// concentration given, UV = (1)); species L, H, HL, H2L; all spectra but that
// of H unknown.
inline Recipe DiproticAcid(int n, int l, double noise, unsigned seed = 1) {
  Recipe r;
  r.s = 4;
  r.m = 2;
  r.n = n;
  r.l = l;
  r.V = {1, 0, 0, 1, 1, 1, 1, 2};
  r.logBeta = {0.0, 0.0, 9.0, 13.0};
  r.TC.resize(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    const double pH = 3.0 + 8.0 * i / (n > 1 ? n - 1 : 1);
    r.TC[i * 2] = 5e-4;
    r.TC[i * 2 + 1] = std::pow(10.0, -pH);
  }
  r.UV = {1};
  r.UC = {2, 3};
  r.UP = {0, 2, 3};
  r.part.assign(static_cast<std::size_t>(4) * l, 0.0);
  for (int c = 0; c < l; ++c) {
    r.part[0 * l + c] = Band(c, l, 0.7, 0.15, 2000.0);
    r.part[2 * l + c] = Band(c, l, 0.5, 0.15, 1500.0);
    r.part[3 * l + c] = Band(c, l, 0.3, 0.15, 1000.0);
  }
  r.startOffset = {-0.5, 0.5};
  r.noise = noise;
  r.seed = seed;
  return r;
}

}  // namespace kvorn::synthetic
