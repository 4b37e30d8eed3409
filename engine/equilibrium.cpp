// Equilibrium concentrations of one point: conditional constants, the
// projection/Newton solver of the mass balances, the activity correction and
// the first and second derivatives of the concentrations.
#include "engine/equilibrium.h"

#include <cmath>
#include <cstddef>

#include "matvek_cholesky.h"
#include "matvek_precision.h"

namespace kvorn {

namespace {

using matvek_precision::kEpsilon;  // 2^-52
constexpr double kSqrtEpsilon = 1.4901161193847656e-08;  // 2^-26
constexpr int kMaxIterations = 50;
constexpr int kMaxActivityPasses = 50;
constexpr double kIonicStrengthTol = 0.0001;
constexpr double kLargest = 1.7976931348623157e308;  // the largest double
constexpr double kFreshStart = 0.05;                 // the driver's start value

// Whether every concentration of a species present is a positive number a
// solve can start from.
bool UsableStart(int s, const double* c, const unsigned char* absent) {
  for (int j = 0; j < s; ++j)
    if (absent[j] == 0 && !(c[j] > 0.0 && c[j] <= kLargest)) return false;
  return true;
}

// Every concentration at the point's largest total (the driver's start
// value when that is not a positive number); an absent species at 0.
void FreshStart(int s, double* c, double largest, const unsigned char* absent) {
  for (int j = 0; j < s; ++j)
    c[j] = absent[j] != 0 ? 0.0 : largest > 0.0 && largest <= kLargest ? largest : kFreshStart;
}

// Marks the components whose total is 0 and that no species holds with a
// negative coefficient (gone), and the species that hold one of them
// (absent): their concentrations are exactly 0, since the mass balance of
// such a component is a sum of nonnegative terms. A component held with a
// negative coefficient (a proton taken away) may balance at a total of 0 with
// positive concentrations and is solved as usual. Returns the number of
// absent species.
int MarkAbsent(int m, int s, const double* VTot, const double* T, unsigned char* gone, unsigned char* absent) {
  for (int j = 0; j < s; ++j) absent[j] = 0;
  int count = 0;
  for (int a = 0; a < m; ++a) {
    bool nonnegative = T[a] == 0.0;
    for (int j = 0; j < s && nonnegative; ++j) nonnegative = VTot[j * m + a] >= 0.0;
    gone[a] = nonnegative ? 1 : 0;
    if (!nonnegative) continue;
    for (int j = 0; j < s; ++j)
      if (VTot[j * m + a] != 0.0 && absent[j] == 0) {
        absent[j] = 1;
        ++count;
      }
  }
  return count;
}

// The rows and columns of a gone component in the mass-balance matrix are 0
// (every species that holds it is absent); a unit pivot keeps the matrix
// regular and its part of every solve 0.
void UnitPivots(int m, const unsigned char* gone, double* A) {
  for (int a = 0; a < m; ++a)
    if (gone[a] != 0) A[a * m + a] = 1.0;
}

// A = VTot^T diag(c) VTot, m x m, full (both triangles).
void FormMassMatrix(int m, int s, const double* c, const double* VTot, double* A) {
  for (int a = 0; a < m; ++a)
    for (int b = a; b < m; ++b) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += VTot[j * m + a] * c[j] * VTot[j * m + b];
      A[a * m + b] = sum;
      A[b * m + a] = sum;
    }
}

// The Cholesky factor A = L L^T without pivoting, L below the diagonal of A
// and its diagonal in d; a pivot that is not positive leaves infinities or NaN
// in L, which the solves carry into the result. Solve: L L^T x = b.
constexpr auto kForm = matvek_work::CholeskyForm::kUpDivide;
void Factor(int m, double* A, double* d) {
  matvek_work::CholeskyFactor<kForm>(m, A, d, [] {});
}
void Solve(int m, const double* A, const double* d, const double* b, double* x) {
  matvek_work::CholeskySolve<kForm>(m, 1, A, b, d, x);
}

double* SensScratch(EquilWorkspace& ws, std::size_t count) {
  if (ws.sens.size() < count) ws.sens.resize(count);
  return ws.sens.data();
}

}  // namespace

void EquilWorkspace::Resize(int m, int s) {
  const std::size_t mm = m > 0 ? static_cast<std::size_t>(m) : 0;
  const std::size_t ss = s > 0 ? static_cast<std::size_t>(s) : 0;
  A.assign(mm * mm, 0.0);
  d.assign(mm, 0.0);
  rhs.assign(mm, 0.0);
  x.assign(mm, 0.0);
  t.assign(ss, 0.0);
  lnK.assign(ss, 0.0);
  gone.assign(mm, 0);
  absent.assign(ss, 0);
}

void BuildCompSpecies(int s, int m, const double* VTot, std::int32_t* compSpecies) {
  for (int a = 0; a < m; ++a) {
    compSpecies[a] = -1;
    for (int j = 0; j < s; ++j) {
      bool unit = true;
      for (int b = 0; b < m && unit; ++b) unit = VTot[j * m + b] == (b == a ? 1.0 : 0.0);
      if (unit) {
        compSpecies[a] = j;
        break;
      }
    }
  }
}

void ConditionalLogK(const WorkingProblem& p, const std::int32_t* compSpecies, int i, double* lnK) {
  const int s = p.s;
  const int m = p.mTot;
  const int sv = p.sv;
  const int su = p.su;

  // Refined species: BPart plus the mapped parameters; the others as given.
  int r = 0;
  for (int j = 0; j < s; ++j) {
    if (r < sv && p.UC[r] == j) {
      double v = p.LnBPart[j];
      for (int t = 0; t < sv; ++t) v += p.VC[r * sv + t] * p.LnBeta[p.UC[t]];
      lnK[j] = v;
      ++r;
    } else {
      lnK[j] = p.LnBeta[j];
    }
  }

  // Components whose free concentration is given.
  for (int t = 0; t < su; ++t) {
    const double lnFree = std::log(p.TCFree[i * su + t]);
    for (int j = 0; j < s; ++j) lnK[j] += p.VFree[j * su + t] * lnFree;
  }

  // Volume correction: the factor of point i stands at the start of its row.
  // It needs the class codes; without them there is nothing to correct by.
  if (p.Vol == nullptr || p.Face == nullptr) return;
  const double vol = p.Vol[static_cast<std::size_t>(i) * static_cast<std::size_t>(p.l)];
  if (vol == 1.0) return;
  const double lnVol = std::log(vol);
  for (int j = 0; j < s; ++j) {
    const double f = p.Face[j] != 1 ? 1.0 : 0.0;
    double g = 0.0;
    for (int a = 0; a < m; ++a) {
      const std::int32_t k = compSpecies[a];
      // A component without its own species (-1) is refused before the fit;
      // here it simply counts as not of class 2 rather than reading Face[-1].
      if (k >= 0 && k < s && p.Face[k] == 2) g += p.VTot[j * m + a];
    }
    lnK[j] += lnVol * (f - g);
  }
}

// Kept whole: the Newton iteration of the mass balance with its bounds and its one retry, allocation-free on the caller's workspace.
int SolveEquil(int m, int s, double* c, const double* lnK, const double* VTot, const double* T,
               double* Ainv, EquilWorkspace& ws) {
  const std::size_t mm = static_cast<std::size_t>(m);
  const std::size_t ss = static_cast<std::size_t>(s);
  if (ws.A.size() < mm * mm || ws.d.size() < mm || ws.t.size() < ss || ws.x.size() < mm || ws.rhs.size() < mm ||
      ws.gone.size() < mm || ws.absent.size() < ss)
    ws.Resize(m, s);  // a workspace sized for the evaluation never takes this branch
  double* A = ws.A.data();
  double* d = ws.d.data();
  double* rhs = ws.rhs.data();
  double* x = ws.x.data();
  double* t = ws.t.data();
  unsigned char* gone = ws.gone.data();
  unsigned char* absent = ws.absent.data();
  // The species of a component whose total is 0 are exactly 0, and the point
  // is solved on the other components and species.
  const bool someAbsent = MarkAbsent(m, s, VTot, T, gone, absent) > 0;
  // The stop test is relative to the largest total of the point, so that a
  // point holds the same digits in any unit of concentration; so is the cut
  // of a step to zero or below (to 2^-52 of the concentration it steps from).
  double largest = 0.0;
  for (int a = 0; a < m; ++a) largest = std::fmax(largest, std::fabs(T[a]));
  const double tol = s * kSqrtEpsilon * largest;
  // A start value that is not a positive number (left by a solve that failed
  // at other constants) would keep every later solve of the point failing:
  // the point starts afresh from its largest total.
  bool fresh = !UsableStart(s, c, absent);
  if (fresh) FreshStart(s, c, largest, absent);
  for (int j = 0; j < s && someAbsent; ++j)
    if (absent[j] != 0) c[j] = 0.0;

  int it = 0;
  bool converged = false;
  while (it < kMaxIterations) {
    ++it;
    // Projection onto the mass-action law: the c-weighted least-squares fit
    // of the log free component concentrations to the current c.
    FormMassMatrix(m, s, c, VTot, A);
    for (int a = 0; a < m; ++a) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j)
        if (absent[j] == 0) sum += VTot[j * m + a] * c[j] * (std::log(c[j]) - lnK[j]);
      rhs[a] = sum;
    }
    if (someAbsent) UnitPivots(m, gone, A);
    Factor(m, A, d);
    Solve(m, A, d, rhs, x);
    for (int j = 0; j < s; ++j) {
      double e = lnK[j];
      for (int a = 0; a < m; ++a) e += VTot[j * m + a] * x[a];
      c[j] = absent[j] != 0 ? 0.0 : std::exp(e);
    }

    // Newton step on the mass balances.
    FormMassMatrix(m, s, c, VTot, A);
    for (int a = 0; a < m; ++a) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += VTot[j * m + a] * c[j];
      rhs[a] = T[a] - sum;
    }
    if (someAbsent) UnitPivots(m, gone, A);
    Factor(m, A, d);
    Solve(m, A, d, rhs, x);
    double change = 0.0;
    for (int j = 0; j < s; ++j) {
      double tj = 0.0;
      for (int a = 0; a < m; ++a) tj += VTot[j * m + a] * x[a];
      t[j] = tj;
      change += std::fabs(tj * c[j]);
      // A step to zero or below is cut to 2^-52 of the concentration; NaN
      // stays NaN, so that a failed solve shows in the results instead of
      // passing as a small value. An absent species stays 0.
      const double next = (1.0 + tj) * c[j];
      c[j] = next <= 0.0 && absent[j] == 0 ? kEpsilon * c[j] : next;
    }
    // Converged, or NaN from a failed factorisation: nothing more to gain.
    if (!(change > tol)) {
      converged = change <= tol;
      if (!converged && !fresh && !UsableStart(s, c, absent)) {
        // The carried start (the last point's or the driver's) was so far
        // from this equilibrium that the solve broke down; once more from
        // the point's largest total, as a fresh start.
        fresh = true;
        FreshStart(s, c, largest, absent);
        it = 0;
        continue;
      }
      break;
    }
  }

  // Inverse of the last Newton step's matrix from its factor, column by column.
  for (int b = 0; b < m; ++b) {
    for (int a = 0; a < m; ++a) rhs[a] = a == b ? 1.0 : 0.0;
    Solve(m, A, d, rhs, x);
    for (int a = 0; a < m; ++a) Ainv[a * m + b] = x[a];
  }
  return converged ? it : -it;
}

double MassBalanceError(int m, int s, const double* VTot, const double* c, const double* T) {
  double largest = 0.0;
  double worst = 0.0;
  for (int a = 0; a < m; ++a) {
    double sum = 0.0;
    for (int j = 0; j < s; ++j) sum += VTot[j * m + a] * c[j];
    const double error = std::fabs(T[a] - sum);
    if (std::isnan(error)) return error;
    worst = std::fmax(worst, error);
    largest = std::fmax(largest, std::fabs(T[a]));
  }
  return largest > 0.0 ? worst / largest : worst;
}

bool SolveWithActivity(const WorkingProblem& p, const std::int32_t* compSpecies, int i, const double* lnK,
                       double* Ainv, EquilWorkspace& ws) {
  const int s = p.s;
  const int m = p.mTot;
  const double* VTot = p.VTot;
  const double* T = p.TCTot + static_cast<std::size_t>(i) * m;
  double* mol = p.MolConc + static_cast<std::size_t>(i) * s;
  double* act = p.Conc + static_cast<std::size_t>(i) * s;
  const double* z = p.Charge;
  if (ws.lnK.size() < static_cast<std::size_t>(s)) ws.Resize(m, s);
  double* lnKAct = ws.lnK.data();

  bool converged = SolveEquil(m, s, mol, lnK, VTot, T, Ainv, ws) > 0;

  double prevI = 0.0;
  double h = 0.0;
  for (int pass = 0; pass < kMaxActivityPasses; ++pass) {
    double ionic = 0.0;
    for (int j = 0; j < s; ++j) ionic += z[j] * z[j] * mol[j];
    ionic *= 0.5;
    const double root = std::sqrt(ionic);
    h = -p.Pa * root / (1.0 + p.Pb * root);
    for (int j = 0; j < s; ++j) {
      double zc = 0.0;
      for (int a = 0; a < m; ++a) {
        const std::int32_t k = compSpecies[a];
        const double za = k >= 0 && k < s ? z[k] : 0.0;
        zc += za * za * VTot[j * m + a];
      }
      lnKAct[j] = lnK[j] + h * (zc - z[j] * z[j]);
    }
    converged = SolveEquil(m, s, mol, lnKAct, VTot, T, Ainv, ws) > 0;
    if (!(std::fabs(prevI - ionic) > kIonicStrengthTol)) break;  // NaN stops too
    prevI = ionic;
  }

  for (int j = 0; j < s; ++j) act[j] = mol[j] * std::exp(z[j] * z[j] * h);
  return converged;
}

void ConcSens(int s, int m, int sv, const double* B, const double* VC, const double* VTot,
              const double* cMass, double* D, const std::int32_t* UC, EquilWorkspace& ws) {
  // y[t*m + a] = sum_r VTot[UC[r]][a] c_UC[r] VC[r][t]
  double* y = SensScratch(ws, static_cast<std::size_t>(sv) * m);
  for (int t = 0; t < sv; ++t)
    for (int a = 0; a < m; ++a) {
      double sum = 0.0;
      for (int r = 0; r < sv; ++r) sum += VTot[UC[r] * m + a] * cMass[UC[r]] * VC[r * sv + t];
      y[t * m + a] = sum;
    }
  for (int j = 0; j < s; ++j)
    for (int t = 0; t < sv; ++t) {
      double sum = 0.0;
      for (int a = 0; a < m; ++a) sum += B[j * m + a] * y[t * m + a];
      D[j * sv + t] = -sum;
    }
  for (int r = 0; r < sv; ++r)
    for (int t = 0; t < sv; ++t) D[UC[r] * sv + t] = VC[r * sv + t] + D[UC[r] * sv + t];
}

void ConcSens2(int s, int m, int sv, const double* B, const double* /*VC*/, const double* VTot,
               const double* c, const double* cMass, const double* D, double* E, const std::int32_t* /*UC*/,
               EquilWorkspace& ws) {
  double* z = SensScratch(ws, static_cast<std::size_t>(m));
  for (int t = 0; t < sv; ++t)
    for (int u = t; u < sv; ++u) {
      for (int a = 0; a < m; ++a) {
        double sum = 0.0;
        for (int k = 0; k < s; ++k) sum += VTot[k * m + a] * cMass[k] * D[k * sv + t] * D[k * sv + u];
        z[a] = sum;
      }
      double* e = E + (static_cast<std::size_t>(t) * sv + u) * s;
      for (int j = 0; j < s; ++j) {
        double sum = 0.0;
        for (int a = 0; a < m; ++a) sum += B[j * m + a] * z[a];
        e[j] = c[j] * (D[j * sv + t] * D[j * sv + u] - sum);
      }
    }
}

}  // namespace kvorn
