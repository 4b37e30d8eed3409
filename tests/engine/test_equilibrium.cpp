// Equilibrium concentrations of a point: conditional constants, the solver
// with its warm start, the species of the components, the activity
// correction and the derivatives of the concentrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/evaluate.h"
#include "engine/robust.h"
#include "tests/fixtures/counted_heap.h"
#include "tests/fixtures/working_state.h"

namespace {

using kvorn::EquilWorkspace;
using kvorn::fixtures::FitFixture;
using kvorn::fixtures::MakeFixture;
using kvorn::fixtures::ModelSpec;
using kvorn::fixtures::MassBalanceError;
using kvorn::fixtures::CompSpeciesOf;
using kvorn::fixtures::SensB;
using kvorn::fixtures::kLn10;

// ---- model catalogue --------------------------------------------------------

// M + L <=> ML.
ModelSpec OneToOne() {
  ModelSpec m;
  m.s = 3, m.m = 2, m.n = 3;
  m.V = {1, 0, 0, 1, 1, 1};
  m.log10Beta = {0, 0, 4};
  m.TC = {1e-3, 2e-3, 1e-3, 1e-3, 2e-3, 5e-4};
  return m;
}

// Stepwise ML, ML2, ML3.
ModelSpec Stepwise() {
  ModelSpec m;
  m.s = 5, m.m = 2, m.n = 3;
  m.V = {1, 0, 0, 1, 1, 1, 1, 2, 1, 3};
  m.log10Beta = {0, 0, 3, 5.5, 7.2};
  m.TC = {1e-3, 1e-3, 1e-3, 3e-3, 1e-3, 1e-2};
  return m;
}

// A diprotic ligand against a given free proton concentration; H and OH are
// made of the free-concentration component alone.
ModelSpec Diprotic() {
  ModelSpec m;
  m.s = 5, m.m = 2, m.n = 3;
  m.V = {1, 0, 1, 1, 1, 2, 0, 1, 0, -1};  // L, HL, H2L, H, OH
  m.log10Beta = {0, 9.5, 16.0, 0, -13.8};
  m.UV = {1};
  m.TC = {1e-3, 1e-3, 1e-3, 1e-7, 1e-3, 1e-11};
  return m;
}

// Constants from 1e-14 to 1e30: a metal almost entirely bound, a protonated
// ligand and water.
ModelSpec Disparate() {
  ModelSpec m;
  m.s = 8, m.m = 3, m.n = 2;
  m.V = {1, 0, 0,  0, 1, 0,  0, 0, 1,  0, 0, -1,  0, 1, 1,  0, 1, 2,  1, 1, 0,  1, 2, 0};
  m.log10Beta = {0, 0, 0, -14, 10, 17, 20, 30};  // M L H OH HL H2L ML ML2
  m.TC = {1e-3, 3e-3, 4e-3, 1e-3, 2.5e-3, 1e-4};
  return m;
}

struct Solved {
  int iterations;
  std::vector<double> Ainv;
};

std::vector<double> LogK(const FitFixture& f, const std::vector<std::int32_t>& cs, int i) {
  std::vector<double> lnK(f.s());
  kvorn::ConditionalLogK(f.problem, cs.data(), i, lnK.data());
  return lnK;
}

Solved SolvePoint(FitFixture& f, const std::vector<std::int32_t>& cs, int i, EquilWorkspace& ws) {
  Solved r{0, std::vector<double>(static_cast<std::size_t>(f.m()) * f.m())};
  const std::vector<double> lnK = LogK(f, cs, i);
  r.iterations = kvorn::SolveEquil(f.m(), f.s(), f.ConcRow(i), lnK.data(), f.VTot.data(), f.TCTotRow(i),
                                   r.Ainv.data(), ws);
  return r;
}

bool Near(double got, double want, double rel) {
  return std::fabs(got - want) <= rel * std::max(std::fabs(want), std::fabs(got));
}

// ---- CompSpecies --------------------------------------------------------------

TEST(BuildCompSpecies, TakesTheFirstUnitVectorRowOfEachColumn) {
  struct Case {
    const char* name;
    int s, m;
    std::vector<double> VTot;
    std::vector<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {"components first", 5, 2, {1, 0, 0, 1, 1, 1, 1, 2, 1, 3}, {0, 1}},
      {"complexes moved to the front", 5, 2, {1, 1, 1, 2, 1, 3, 0, 1, 1, 0}, {4, 3}},
      {"OH before H: abs sum 1 is not enough", 3, 2, {0, -1, 0, 1, 1, 0}, {2, 1}},
      {"a component without its own species", 3, 2, {1, 0, 1, 1, 1, 2}, {0, -1}},
      {"first of two equal rows", 3, 1, {2, 1, 1}, {1}},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> got(c.m, 99);
    kvorn::BuildCompSpecies(c.s, c.m, c.VTot.data(), got.data());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- conditional constants -----------------------------------------------------

TEST(ConditionalLogK, CombinesRefinedFreeAndVolumeTerms) {
  // Components M, L, H (H free); species M, L, H, ML, MLH, ML2; ML and ML2 refined.
  ModelSpec model;
  model.s = 6, model.m = 3, model.n = 2, model.l = 2;
  model.V = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 2, 0};
  model.log10Beta = {0, 0, 0, 4.0, 9.0, 7.0};
  model.UV = {2};
  model.UC = {3, 5};
  model.VC = {1.0, 0.0, 1.0, 2.0};
  model.log10BPart = {0, 0, 0, 0.25, 0, -0.5};
  model.TC = {1e-3, 2e-3, 1e-5, 1e-3, 2e-3, 1e-9};
  model.Vol = {1.0, 5.0, 1.25, 7.0};  // factor at the start of each row; the rest is ignored
  model.Face = {2, 1, 1, 0, 1, 3};
  auto fx = MakeFixture(model);
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  ASSERT_EQ(cs, (std::vector<std::int32_t>{0, 1}));

  const double b3 = 4.0 * kLn10, b5 = 7.0 * kLn10;
  std::vector<double> base = {0, 0, 0, 0.25 * kLn10 + b3, 9.0 * kLn10, -0.5 * kLn10 + b3 + 2.0 * b5};
  const double free[2] = {std::log(1e-5), std::log(1e-9)};
  const double hShift[6] = {0, 0, 1, 0, 1, 0};  // H units of each species
  // f_j - sum_a g_a VTot[j][a] with g = (1, 0): M is of class 2.
  const double volCoef[6] = {1 - 1, 0 - 0, 0 - 0, 1 - 1, 0 - 1, 1 - 1};
  for (int i = 0; i < 2; ++i) {
    const auto lnK = LogK(f, cs, i);
    const double vol = i == 0 ? 0.0 : std::log(1.25);
    for (int j = 0; j < 6; ++j) {
      const double want = base[j] + hShift[j] * free[i] + vol * volCoef[j];
      EXPECT_NEAR(lnK[j], want, 1e-12 * std::max(1.0, std::fabs(want))) << "point " << i << " species " << j;
    }
  }
  // A factor of exactly 1 leaves the constants as they are without the volume.
  auto withoutVol = MakeFixture([&] {
    ModelSpec s2 = model;
    s2.Vol.clear();
    return s2;
  }());
  EXPECT_EQ(LogK(f, cs, 0), LogK(*withoutVol, cs, 0));
}

// ---- the solver ---------------------------------------------------------------------

TEST(SolveEquil, MeetsTheMassBalancesOnACatalogueOfSystems) {
  const struct {
    const char* name;
    ModelSpec model;
  } systems[] = {{"1:1", OneToOne()}, {"ML ML2 ML3", Stepwise()}, {"diprotic, free H", Diprotic()},
                 {"log beta -14 .. 30", Disparate()}};
  for (const auto& sys : systems) {
    auto fx = MakeFixture(sys.model);
    FitFixture& f = *fx;
    const auto cs = CompSpeciesOf(f);
    EquilWorkspace ws(f.m(), f.s());
    for (int i = 0; i < f.problem.n; ++i) {
      const Solved r = SolvePoint(f, cs, i, ws);
      EXPECT_LT(r.iterations, 50) << sys.name << " point " << i;
      const double err = MassBalanceError(f.s(), f.m(), f.VTot.data(), f.ConcRow(i), f.TCTotRow(i));
      EXPECT_LE(err, 1e-12) << sys.name << " point " << i;
      // The mass-action law holds: ln c_j - lnK_j lies in the span of VTot.
      const auto lnK = LogK(f, cs, i);
      for (int j = 0; j < f.s(); ++j) {
        double want = lnK[j];
        for (int a = 0; a < f.m(); ++a)
          want += f.VTot[j * f.m() + a] * (std::log(f.ConcRow(i)[cs[a]]) - lnK[cs[a]]);
        EXPECT_NEAR(std::log(f.ConcRow(i)[j]), want, 1e-7) << sys.name << " point " << i << " species " << j;
      }
    }
  }
}

TEST(SolveEquil, SpeciesOfFreeComponentsOnlyTakeTheirConstant) {
  auto fx = MakeFixture(Diprotic());
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  for (int i = 0; i < f.problem.n; ++i) {
    SolvePoint(f, cs, i, ws);
    const double h = f.TCFree[i];
    EXPECT_TRUE(Near(f.ConcRow(i)[3], h, 1e-14)) << "point " << i;
    EXPECT_TRUE(Near(f.ConcRow(i)[4], std::exp(-13.8 * kLn10) / h, 1e-14)) << "point " << i;
  }
}

TEST(SolveEquil, WithEveryComponentFreeTheConstantsAreTheConcentrations) {
  ModelSpec model;
  model.s = 2, model.m = 1, model.n = 2;
  model.V = {1, -1};  // H, OH
  model.log10Beta = {0, -13.8};
  model.UV = {0};
  model.TC = {1e-3, 1e-9};
  auto fx = MakeFixture(model);
  FitFixture& f = *fx;
  ASSERT_EQ(f.m(), 0);
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  for (int i = 0; i < model.n; ++i) {
    EXPECT_EQ(SolvePoint(f, cs, i, ws).iterations, 1);
    EXPECT_TRUE(Near(f.ConcRow(i)[0], model.TC[i], 1e-14));
    EXPECT_TRUE(Near(f.ConcRow(i)[1], std::exp(-13.8 * kLn10) / model.TC[i], 1e-14));
  }
}

TEST(SolveEquil, WarmStartNearTheSolutionTakesAtMostTwoIterations) {
  for (const ModelSpec& model : {OneToOne(), Stepwise(), Diprotic(), Disparate()}) {
    auto fx = MakeFixture(model);
    FitFixture& f = *fx;
    const auto cs = CompSpeciesOf(f);
    EquilWorkspace ws(f.m(), f.s());
    for (int i = 0; i < f.problem.n; ++i) {
      SolvePoint(f, cs, i, ws);
      EXPECT_LE(SolvePoint(f, cs, i, ws).iterations, 2) << "re-solve, point " << i;
      // A step of the minimiser near convergence: constants moved slightly.
      for (double& b : f.Beta) b += 1e-5;
      EXPECT_LE(SolvePoint(f, cs, i, ws).iterations, 3) << "small step, point " << i;
      EXPECT_LE(MassBalanceError(f.s(), f.m(), f.VTot.data(), f.ConcRow(i), f.TCTotRow(i)), 1e-12);
      for (double& b : f.Beta) b -= 1e-5;
    }
  }
}

TEST(SolveEquil, AinvInvertsTheMassBalanceMatrix) {
  auto fx = MakeFixture(Disparate());
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  const int m = f.m(), s = f.s();
  const Solved r = SolvePoint(f, cs, 0, ws);
  const double* c = f.ConcRow(0);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      double prod = 0.0;  // (Ainv * A)[a][b]
      for (int k = 0; k < m; ++k) {
        double Akb = 0.0;
        for (int j = 0; j < s; ++j) Akb += f.VTot[j * m + k] * c[j] * f.VTot[j * m + b];
        prod += r.Ainv[a * m + k] * Akb;
      }
      EXPECT_NEAR(prod, a == b ? 1.0 : 0.0, 1e-6) << a << "," << b;
    }
}

TEST(SolveEquil, EndsOnNumbersThatCannotBeSolved) {
  // A component that no species contains, and constants that are not numbers.
  EquilWorkspace ws(2, 2);
  const double VTot[4] = {1, 0, 1, 0};
  const double T[2] = {1e-3, 1e-3};
  double Ainv[4];
  double c[2] = {0.05, 0.05};
  const double lnK[2] = {0.0, 1.0};
  EXPECT_LT(kvorn::SolveEquil(2, 2, c, lnK, VTot, T, Ainv, ws), 0) << "a failed solve reports itself";
  EXPECT_FALSE(std::isfinite(Ainv[3]));

  const double nanK[2] = {std::numeric_limits<double>::quiet_NaN(), 0.0};
  const double VTot2[4] = {1, 0, 0, 1};
  double c2[2] = {0.05, 0.05};
  EXPECT_LT(kvorn::SolveEquil(2, 2, c2, nanK, VTot2, T, Ainv, ws), 0);
  EXPECT_TRUE(std::isnan(c2[0])) << "a failed solve must not pass as a concentration of 2^-52";

  // The next solve at that point starts afresh from its largest total
  // rather than from the NaN the failed one left.
  const double goodK[2] = {0.0, 0.0};
  EXPECT_GT(kvorn::SolveEquil(2, 2, c2, goodK, VTot2, T, Ainv, ws), 0);
  EXPECT_NEAR(c2[0], 1e-3, 1e-15);
}

// Host-guest systems whose point starts without one component (the
// titrant's total 0, or nothing in the cell yet). The species that hold a
// component of total 0 are exactly 0 and the others are the exact solution
// of the remaining components; a warm start from that solution converges at
// once. Tiny totals beside large ones keep their own digits as well.
// Exact solution of a host H with guest species HG..HG^k: the free guest by
// bisection on its mass balance, every other concentration from it.
std::vector<double> HostGuestExact(const std::vector<double>& lnBeta, int maxGuest, double H, double G) {
  auto species = [&](double g) {
    std::vector<double> c(2 + maxGuest);
    double sum = 1.0;
    for (int k = 1; k <= maxGuest; ++k) sum += std::exp(lnBeta[1 + k] + k * std::log(g));
    c[0] = H / sum;
    c[1] = g;
    for (int k = 1; k <= maxGuest; ++k) c[1 + k] = c[0] * std::exp(lnBeta[1 + k] + k * std::log(g));
    return c;
  };
  double lo = 0.0, hi = G;
  for (int it = 0; it < 400 && G > 0.0; ++it) {
    const double g = 0.5 * (lo + hi);
    const auto c = species(g);
    double bound = c[1];
    for (int k = 1; k <= maxGuest; ++k) bound += k * c[1 + k];
    (bound > G ? hi : lo) = g;
  }
  if (G == 0.0) {
    std::vector<double> c(2 + maxGuest, 0.0);
    c[0] = H;
    return c;
  }
  return species(0.5 * (lo + hi));
}

TEST(SolveEquil, ZeroTotalsGiveTheExactSolution) {
  const double kw = std::exp(-14.0 * kLn10), root = std::sqrt(kw);
  struct Case {
    const char* name;
    int s, m;
    std::vector<double> V, log10Beta, T, want;
  };
  const std::vector<Case> cases = {
      {"1:1 without guest", 3, 2, {1, 0, 0, 1, 1, 1}, {0, 0, 4}, {1e-3, 0}, {1e-3, 0, 0}},
      {"1:1 without host", 3, 2, {1, 0, 0, 1, 1, 1}, {0, 0, 4}, {0, 2e-3}, {0, 2e-3, 0}},
      {"1:2 without guest", 4, 2, {1, 0, 0, 1, 1, 1, 1, 2}, {0, 0, 4.6, 8.1}, {5e-5, 0}, {5e-5, 0, 0, 0}},
      {"2:1 without host", 4, 2, {1, 0, 0, 1, 1, 1, 2, 1}, {0, 0, 4, 7}, {0, 1e-4}, {0, 1e-4, 0, 0}},
      {"2:1 without guest", 4, 2, {1, 0, 0, 1, 1, 1, 2, 1}, {0, 0, 4, 7}, {1e-3, 0}, {1e-3, 0, 0, 0}},
      {"bare cell", 5, 2, {1, 0, 0, 1, 1, 1, 1, 2, 1, 3}, {0, 0, 3, 5.5, 7.2}, {0, 0}, {0, 0, 0, 0, 0}},
      // Components A and H, OH as H^-1: the acid is absent, water is not,
      // since a total of 0 balances H against OH.
      {"no acid, H total 0", 4, 2, {1, 0, 0, 1, 1, 1, 0, -1}, {0, 0, 9.5, -14}, {0, 0}, {0, root, 0, root}},
      // A salt of the base A without added acid: H total 0 is met by
      // hydrolysis (h = [OH] - [HA]), not by zeros.
      {"base salt, H total 0", 4, 2, {1, 0, 0, 1, 1, 1, 0, -1}, {0, 0, 9.5, -14}, {1e-3, 0}, {}},
      {"1:2 with a guest 1e-12 of the host", 4, 2, {1, 0, 0, 1, 1, 1, 1, 2}, {0, 0, 4.6, 8.1}, {5e-5, 5e-17},
       HostGuestExact({0, 0, 4.6 * kLn10, 8.1 * kLn10}, 2, 5e-5, 5e-17)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> lnK(k.s);
    for (int j = 0; j < k.s; ++j) lnK[j] = k.log10Beta[j] * kLn10;
    std::vector<double> c(k.s, 0.05), Ainv(k.m * k.m);
    EquilWorkspace ws(k.m, k.s);
    const int it = kvorn::SolveEquil(k.m, k.s, c.data(), lnK.data(), k.V.data(), k.T.data(), Ainv.data(), ws);
    ASSERT_GT(it, 0) << "converged";
    for (int a = 0; a < k.m; ++a) {
      double sum = 0.0;
      for (int j = 0; j < k.s; ++j) sum += k.V[j * k.m + a] * c[j];
      // Each component's balance to its own digits (not only to the largest total's).
      EXPECT_LE(std::fabs(sum - k.T[a]), 1e-12 * std::fmax(k.T[a], root)) << "component " << a;
    }
    // A species far below every total counts to 1e-12 of the smallest one.
    double smallest = INFINITY;
    for (double t : k.T)
      if (t > 0.0) smallest = std::fmin(smallest, t);
    auto close = [&](double got, double want) {
      return std::fabs(got - want) <= 1e-10 * std::fabs(want) + 1e-12 * smallest;
    };
    for (int j = 0; j < static_cast<int>(k.want.size()); ++j) {
      if (k.want[j] == 0.0)
        EXPECT_EQ(c[j], 0.0) << "species " << j;
      else
        EXPECT_TRUE(close(c[j], k.want[j])) << "species " << j << ": " << c[j] << " vs " << k.want[j];
    }
    for (double v : Ainv) EXPECT_TRUE(std::isfinite(v));
    const std::vector<double> solved = c;
    EXPECT_LE(kvorn::SolveEquil(k.m, k.s, c.data(), lnK.data(), k.V.data(), k.T.data(), Ainv.data(), ws), 2)
        << "a warm start from the solution";
    for (int j = 0; j < k.s; ++j) EXPECT_TRUE(close(c[j], solved[j])) << "re-solved species " << j;
  }
}

// A complex so strong (log K 26) that the solve from the driver's start of
// 0.05 mol/l for every species breaks down: it is made once more from the
// point's largest total and meets the mass balances, so that a single
// evaluation at such constants does not end on NaN.
TEST(SolveEquil, AStartThatBreaksDownIsRetriedFromThePointsTotals) {
  EquilWorkspace ws(2, 3);
  const double VTot[6] = {1, 0, 0, 1, 1, 1};
  const double T[2] = {1e-3, 1e-4};
  const double lnK[3] = {0.0, 0.0, 26.0 * std::log(10.0)};
  double Ainv[4];
  for (double start : {0.05, 1e-3}) {
    double c[3] = {start, start, start};
    EXPECT_GT(kvorn::SolveEquil(2, 3, c, lnK, VTot, T, Ainv, ws), 0) << start;
    EXPECT_NEAR(c[2], 1e-4, 1e-12) << start;
    EXPECT_NEAR(c[0], 9e-4, 1e-12) << start;
    EXPECT_NEAR(c[1], 1e-4 / (9e-4 * 1e26), 1e-3 * 1e-4 / (9e-4 * 1e26)) << start;
  }
}

// The stop test is relative to the point's largest total: with every total
// and free concentration times b (and the constants shifted so that every
// concentration is b times the original), the solve meets the mass balances
// to the same relative accuracy, also at totals of 1e-12 mol/l where an
// absolute test stopped after one iteration.
TEST(SolveEquil, SameRelativeAccuracyInAnyUnitOfConcentration) {
  for (const double b : {1e-9, 1e-6, 1.0, 1e4}) {
    for (ModelSpec model : {OneToOne(), Stepwise(), Diprotic()}) {
      SCOPED_TRACE(b);
      for (double& t : model.TC) t *= b;
      for (int j = 0; j < model.s; ++j) {
        double order = 0.0;
        for (int c = 0; c < model.m; ++c) order += model.V[j * model.m + c];
        model.log10Beta[j] += (1.0 - order) * std::log10(b);
      }
      auto fx = MakeFixture(model);
      FitFixture& f = *fx;
      const auto cs = CompSpeciesOf(f);
      EquilWorkspace ws(f.m(), f.s());
      for (int i = 0; i < f.problem.n; ++i) {
        // Start values at the scale of the totals, as a fit in these units has them.
        for (int j = 0; j < f.s(); ++j) f.ConcRow(i)[j] = 0.05 * b;
        EXPECT_GT(SolvePoint(f, cs, i, ws).iterations, 0) << "point " << i;
        EXPECT_LE(MassBalanceError(f.s(), f.m(), f.VTot.data(), f.ConcRow(i), f.TCTotRow(i)), 1e-9) << "point " << i;
        EXPECT_NEAR(kvorn::MassBalanceError(f.m(), f.s(), f.VTot.data(), f.ConcRow(i), f.TCTotRow(i)), 0.0, 1e-9);
      }
    }
  }
}

// The path every point takes in a fit: the minimiser sizes one work record
// per fit and each evaluation solves every point (with the activity
// correction under the Newton method with Act 1) and takes the
// sensitivities with the work record's scratch. Once the first evaluation
// has sized it, an evaluation allocates nothing.
TEST(SolveEquil, TheFitsPerPointPathAllocatesNothing) {
  struct Case {
    const char* name;
    int method;  // 1 Gauss-Newton, 2 Newton
    int act;
  };
  for (const Case& c : {Case{"Gauss-Newton", 1, 0}, Case{"Newton", 2, 0}, Case{"Newton with activities", 2, 1}}) {
    SCOPED_TRACE(c.name);
    ModelSpec model = Stepwise();
    model.UC = {2, 3};
    model.Charge = {2, -1, 1, 0, -1};
    model.Pa = 1.17, model.Pb = 1.6, model.Act = c.act;
    auto fx = MakeFixture(model);
    FitFixture& f = *fx;
    for (std::size_t e = 0; e < f.Prop.size(); ++e) f.Prop[e] = 0.01 * static_cast<double>(e + 1);
    const auto cs = CompSpeciesOf(f);
    const int sv = f.sv();
    const double k = kvorn::HuberConst(0.0);
    double sigma = 0.0;
    const kvorn::EvalArgs args{cs.data(), k, &sigma, (f.problem.n * f.problem.l - sv) * kvorn::HuberBeta(k)};
    std::vector<double> p(sv), g(sv), q(sv);
    kvorn::EvalWork work(f.problem, c.method != 1);
    auto evaluate = [&] {
      return c.method == 1 ? kvorn::EvalGN(f.problem, args, p.data(), g.data(), work)
                           : kvorn::EvalNewton(f.problem, args, p.data(), g.data(), q.data(), work);
    };
    ASSERT_TRUE(std::isfinite(evaluate()));
    const long long before = kvorn::testing::HeapAllocations();
    const double F = evaluate();
    EXPECT_EQ(kvorn::testing::HeapAllocations() - before, 0);
    EXPECT_TRUE(std::isfinite(F));
  }
}

// ---- the activity correction ---------------------------------------------------------

ModelSpec Charged() {
  ModelSpec m = Stepwise();
  m.TC = {1e-2, 1e-2, 1e-2, 3e-2, 2e-2, 1e-1};
  m.Charge = {2, -1, 1, 0, -1};
  m.Pa = 0.509 * kLn10, m.Pb = 1.6, m.Act = 1;
  return m;
}

TEST(SolveWithActivity, WithoutChargesEqualsThePlainSolve) {
  ModelSpec model = Charged();
  model.Charge.assign(model.s, 0.0);
  auto fx = MakeFixture(model);
  FitFixture& f = *fx;
  auto plain = MakeFixture(model);
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  std::vector<double> Ainv(f.m() * f.m());
  for (int i = 0; i < f.problem.n; ++i) {
    const auto lnK = LogK(f, cs, i);
    kvorn::SolveWithActivity(f.problem, cs.data(), i, lnK.data(), Ainv.data(), ws);
    const Solved r = SolvePoint(*plain, cs, i, ws);
    for (int j = 0; j < f.s(); ++j) {
      EXPECT_TRUE(Near(f.ConcRow(i)[j], plain->ConcRow(i)[j], 1e-12)) << "point " << i << " species " << j;
      EXPECT_EQ(f.ConcRow(i)[j], f.MolConcRow(i)[j]);
    }
    for (int k = 0; k < f.m() * f.m(); ++k) EXPECT_TRUE(Near(Ainv[k], r.Ainv[k], 1e-8));
  }
}

// The h of the last pass, read back from the activity of a charged species.
double LastH(const FitFixture& f, int i, int j) {
  const double z = f.Charge[j];
  return std::log(f.Conc[i * f.s() + j] / f.MolConc[i * f.s() + j]) / (z * z);
}

TEST(SolveWithActivity, FinalIonicStrengthAgreesWithTheConcentrations) {
  auto fx = MakeFixture(Charged());
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  std::vector<double> Ainv(f.m() * f.m());
  const double Pa = f.problem.Pa, Pb = f.problem.Pb;
  for (int i = 0; i < f.problem.n; ++i) {
    const auto lnK = LogK(f, cs, i);
    kvorn::SolveWithActivity(f.problem, cs.data(), i, lnK.data(), Ainv.data(), ws);
    const double* mol = f.MolConcRow(i);
    EXPECT_LE(MassBalanceError(f.s(), f.m(), f.VTot.data(), mol, f.TCTotRow(i)), 1e-12);
    double I = 0.0;
    for (int j = 0; j < f.s(); ++j) I += f.Charge[j] * f.Charge[j] * mol[j];
    I *= 0.5;
    const double h = LastH(f, i, 0);
    ASSERT_LT(h, -0.05) << "the correction must matter in this test";
    const double root = -h / (Pa + Pb * h);  // sqrt of the ionic strength behind h
    EXPECT_NEAR(root * root, I, 1e-4) << "point " << i;
    // Every species has the activity coefficient of its charge.
    for (int j = 0; j < f.s(); ++j)
      EXPECT_TRUE(Near(f.ConcRow(i)[j], mol[j] * std::exp(f.Charge[j] * f.Charge[j] * h), 1e-13));
  }
}

TEST(SolveWithActivity, EndsOnParametersThatAreNotNumbers) {
  ModelSpec model = Charged();
  model.Pa = std::numeric_limits<double>::quiet_NaN();
  auto fx = MakeFixture(model);
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  std::vector<double> Ainv(f.m() * f.m());
  const auto lnK = LogK(f, cs, 0);
  kvorn::SolveWithActivity(f.problem, cs.data(), 0, lnK.data(), Ainv.data(), ws);
  EXPECT_TRUE(std::isnan(f.ConcRow(0)[0]));
}

// The task [M, L, ML, ML2, ML3] and the same task as [ML, ML2, ML3, L, M], as
// the preparation leaves it when ML..ML3 have fitted factors: same results.
// The same point without the guest under the activity correction and with
// a free-concentration component: the absent species stay 0, the others are
// those of the point solved without the absent component.
TEST(SolveWithActivity, AZeroTotalLeavesItsSpeciesAtZero) {
  ModelSpec with = Charged();
  with.n = 1;
  with.TC = {1e-2, 0.0};
  auto fx = MakeFixture(with);
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  std::vector<double> Ainv(f.m() * f.m());
  const auto lnK = LogK(f, cs, 0);
  ASSERT_TRUE(kvorn::SolveWithActivity(f.problem, cs.data(), 0, lnK.data(), Ainv.data(), ws));
  for (int j = 1; j < f.s(); ++j) {
    EXPECT_EQ(f.ConcRow(0)[j], 0.0) << "species " << j;
    EXPECT_EQ(f.MolConcRow(0)[j], 0.0) << "species " << j;
  }
  EXPECT_TRUE(Near(f.MolConcRow(0)[0], 1e-2, 1e-14));
  // The ionic strength of the metal alone (charge 2): I = 2e-2.
  const double root = std::sqrt(0.5 * 4.0 * 1e-2);
  const double h = -with.Pa * root / (1.0 + with.Pb * root);
  EXPECT_TRUE(Near(f.ConcRow(0)[0], 1e-2 * std::exp(4.0 * h), 1e-6));

  ModelSpec acid = Diprotic();
  acid.n = 1;
  acid.TC = {0.0, 1e-7};
  auto fa = MakeFixture(acid);
  const auto csa = CompSpeciesOf(*fa);
  EquilWorkspace wa(fa->m(), fa->s());
  ASSERT_GT(SolvePoint(*fa, csa, 0, wa).iterations, 0);
  const double* c = fa->ConcRow(0);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], 0.0);
  EXPECT_EQ(c[2], 0.0);
  EXPECT_TRUE(Near(c[3], 1e-7, 1e-14));
  EXPECT_TRUE(Near(c[4], std::exp(-13.8 * kLn10) / 1e-7, 1e-14));
}

TEST(CompSpecies, VolumeAndActivityCorrectionsDoNotDependOnTheSpeciesOrder) {
  ModelSpec a = Charged();
  a.l = 2;
  a.Vol = {1.25, 9.0, 0.8, 9.0, 1.0, 9.0};
  a.Face = {2, 1, 1, 0, 3};
  a.UC = {3};  // ML2 refined
  a.log10BPart = {0, 0, 0, 0.1, 0};
  const std::vector<int> perm = {2, 3, 4, 1, 0};  // new position k holds old species perm[k]
  ModelSpec b = a;
  for (int k = 0; k < a.s; ++k) {
    for (int c = 0; c < a.m; ++c) b.V[k * a.m + c] = a.V[perm[k] * a.m + c];
    b.log10Beta[k] = a.log10Beta[perm[k]];
    b.Face[k] = a.Face[perm[k]];
    b.Charge[k] = a.Charge[perm[k]];
    b.log10BPart[k] = a.log10BPart[perm[k]];
  }
  b.UC = {1};
  b.svl = 3;
  auto fa = MakeFixture(a);
  auto fb = MakeFixture(b);
  const auto csa = CompSpeciesOf(*fa);
  const auto csb = CompSpeciesOf(*fb);
  EXPECT_EQ(csb, (std::vector<std::int32_t>{4, 3}));
  EquilWorkspace ws(fa->m(), fa->s());
  std::vector<double> Ainv(fa->m() * fa->m());
  for (int i = 0; i < a.n; ++i) {
    const auto lnKa = LogK(*fa, csa, i);
    const auto lnKb = LogK(*fb, csb, i);
    for (int k = 0; k < a.s; ++k) EXPECT_NEAR(lnKb[k], lnKa[perm[k]], 1e-12) << "point " << i;
    kvorn::SolveWithActivity(fa->problem, csa.data(), i, lnKa.data(), Ainv.data(), ws);
    kvorn::SolveWithActivity(fb->problem, csb.data(), i, lnKb.data(), Ainv.data(), ws);
    for (int k = 0; k < a.s; ++k) {
      EXPECT_TRUE(Near(fb->ConcRow(i)[k], fa->ConcRow(i)[perm[k]], 1e-10)) << "point " << i << " species " << k;
      EXPECT_TRUE(Near(fb->MolConcRow(i)[k], fa->MolConcRow(i)[perm[k]], 1e-10));
    }
  }
}

// ---- the derivatives ------------------------------------------------------------------

// Cumulative constants of ML, ML2, ML3 from stepwise parameters, with offsets
// and one off-diagonal term, so that neither VC nor BPart is trivial.
ModelSpec Refined(bool charged) {
  ModelSpec m = charged ? Charged() : Stepwise();
  m.UC = {2, 3, 4};
  m.log10Beta = {0, 0, 3.0, 2.5, 1.7};
  m.VC = {1, 0, 0.5, 1, 1, 0, 1, 1, 1};
  m.log10BPart = {0, 0, 0.1, -0.2, 0.05};
  return m;
}

// With the activity coefficients held at those of the converged solve, solves
// point i for the parameters of f (molar concentrations into MolConc, the
// activities into Conc) and returns Ainv.
std::vector<double> SolveFixedGamma(FitFixture& f, const std::vector<std::int32_t>& cs, int i, double h,
                                    EquilWorkspace& ws) {
  const int s = f.s(), m = f.m();
  auto lnK = LogK(f, cs, i);
  double* c = f.problem.Act == 1 ? f.MolConcRow(i) : f.ConcRow(i);
  if (f.problem.Act == 1)
    for (int j = 0; j < s; ++j) {
      double zc = 0.0;
      for (int a = 0; a < m; ++a) zc += f.Charge[cs[a]] * f.Charge[cs[a]] * f.VTot[j * m + a];
      lnK[j] += h * (zc - f.Charge[j] * f.Charge[j]);
    }
  std::vector<double> Ainv(m * m);
  for (int pass = 0; pass < 2; ++pass)  // the second pass polishes the warm start
    kvorn::SolveEquil(m, s, c, lnK.data(), f.VTot.data(), f.TCTotRow(i), Ainv.data(), ws);
  if (f.problem.Act == 1)
    for (int j = 0; j < s; ++j) f.ConcRow(i)[j] = c[j] * std::exp(f.Charge[j] * f.Charge[j] * h);
  return Ainv;
}

struct Sens {
  std::vector<double> c, D, E;
};

Sens Sensitivities(FitFixture& f, int i, const std::vector<double>& Ainv) {
  const int s = f.s(), m = f.m(), sv = f.sv();
  const double* cMass = f.problem.Act == 1 ? f.MolConcRow(i) : f.ConcRow(i);
  const auto B = SensB(s, m, f.VTot.data(), Ainv.data());
  Sens r{std::vector<double>(f.ConcRow(i), f.ConcRow(i) + s), std::vector<double>(s * sv),
         std::vector<double>(sv * sv * s, 0.0)};
  EquilWorkspace ws(m, s);
  kvorn::ConcSens(s, m, sv, B.data(), f.VC.data(), f.VTot.data(), cMass, r.D.data(), f.UC.data(), ws);
  kvorn::ConcSens2(s, m, sv, B.data(), f.VC.data(), f.VTot.data(), r.c.data(), cMass, r.D.data(), r.E.data(),
                   f.UC.data(), ws);
  return r;
}

void CheckAgainstCentralDifferences(bool activity) {
  auto fx = MakeFixture(Refined(activity));
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  const int s = f.s(), sv = f.sv();
  EquilWorkspace ws(f.m(), s);
  std::vector<double> Ainv(f.m() * f.m());
  const double step = 1e-5;
  for (int i = 0; i < f.problem.n; ++i) {
    double h = 0.0;
    if (activity) {
      const auto lnK = LogK(f, cs, i);
      kvorn::SolveWithActivity(f.problem, cs.data(), i, lnK.data(), Ainv.data(), ws);
      h = LastH(f, i, 0);
      ASSERT_LT(h, -0.05);
    }
    const std::vector<double> start = activity ? std::vector<double>(f.MolConcRow(i), f.MolConcRow(i) + s)
                                               : std::vector<double>(f.ConcRow(i), f.ConcRow(i) + s);
    auto restart = [&] { std::copy(start.begin(), start.end(), activity ? f.MolConcRow(i) : f.ConcRow(i)); };
    restart();
    const Sens at = Sensitivities(f, i, SolveFixedGamma(f, cs, i, h, ws));
    for (int u = 0; u < sv; ++u) {
      double& theta = f.Beta[f.UC[u]];
      const double saved = theta;
      theta = saved + step;
      restart();
      const Sens plus = Sensitivities(f, i, SolveFixedGamma(f, cs, i, h, ws));
      theta = saved - step;
      restart();
      const Sens minus = Sensitivities(f, i, SolveFixedGamma(f, cs, i, h, ws));
      theta = saved;
      for (int j = 0; j < s; ++j) {
        const double dlnc = (std::log(plus.c[j]) - std::log(minus.c[j])) / (2 * step);
        EXPECT_NEAR(at.D[j * sv + u], dlnc, 1e-6 * std::max(1.0, std::fabs(dlnc)))
            << (activity ? "activity " : "") << "point " << i << " species " << j << " parameter " << u;
        for (int t = 0; t <= u; ++t) {
          // d/dtheta_u of dc_j/dtheta_t = c_j D[j][t]
          const double fd = (plus.c[j] * plus.D[j * sv + t] - minus.c[j] * minus.D[j * sv + t]) / (2 * step);
          const double got = at.E[(t * sv + u) * s + j];
          EXPECT_NEAR(got, fd, 1e-6 * std::max(at.c[j], std::fabs(fd)))
              << (activity ? "activity " : "") << "point " << i << " species " << j << " pair " << t << "," << u;
        }
      }
    }
  }
}

TEST(ConcSens, FirstAndSecondDerivativesMatchCentralDifferences) { CheckAgainstCentralDifferences(false); }

TEST(ConcSens, WithActivitiesTheyAreDerivativesAtFixedCoefficients) { CheckAgainstCentralDifferences(true); }

// At points without component X (its total 0), the derivatives of the
// concentrations are those of the system without X: central differences of
// the species present, and 0 for X and MX, which stay 0 at any constants.
TEST(ConcSens, AtAZeroTotalTheyAreThoseOfTheRemainingComponents) {
  ModelSpec model;
  model.s = 7, model.m = 3, model.n = 2;
  model.V = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 2, 0, 1, 3, 0, 1, 0, 1};  // M L X ML ML2 ML3 MX
  model.log10Beta = {0, 0, 0, 3.0, 5.5, 7.2, 4.0};
  model.TC = {1e-3, 1e-3, 0.0, 1e-3, 3e-3, 0.0};
  model.UC = {3, 4, 6};
  auto fx = MakeFixture(model);
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  const int s = f.s(), sv = f.sv();
  EquilWorkspace ws(f.m(), s);
  const double step = 1e-5;
  for (int i = 0; i < model.n; ++i) {
    SolvePoint(f, cs, i, ws);
    const std::vector<double> start(f.ConcRow(i), f.ConcRow(i) + s);
    auto at = [&](int u, double shift) {
      f.Beta[f.UC[u]] += shift;
      std::copy(start.begin(), start.end(), f.ConcRow(i));
      const Sens r = Sensitivities(f, i, SolveFixedGamma(f, cs, i, 0.0, ws));
      f.Beta[f.UC[u]] -= shift;
      return r;
    };
    const Sens here = at(0, 0.0);
    for (int u = 0; u < sv; ++u) {
      const Sens plus = at(u, step), minus = at(u, -step);
      for (int j = 0; j < s; ++j) {
        const double dc = (plus.c[j] - minus.c[j]) / (2 * step);
        const double got = here.c[j] * here.D[j * sv + u];
        EXPECT_NEAR(got, dc, 1e-6 * std::fmax(here.c[j], std::fabs(dc))) << "point " << i << " species " << j;
        EXPECT_TRUE(std::isfinite(here.D[j * sv + u]));
        for (int t = 0; t <= u; ++t) {
          const double fd = (plus.c[j] * plus.D[j * sv + t] - minus.c[j] * minus.D[j * sv + t]) / (2 * step);
          EXPECT_NEAR(here.E[(t * sv + u) * s + j], fd, 1e-6 * std::fmax(here.c[j], std::fabs(fd)))
              << "point " << i << " species " << j << " pair " << t << "," << u;
        }
      }
      for (int j : {2, 6}) {
        EXPECT_EQ(here.c[j] * here.D[j * sv + u], 0.0);
        for (int t = 0; t <= u; ++t) EXPECT_EQ(here.E[(t * sv + u) * s + j], 0.0);
      }
    }
  }
}

TEST(ConcSens2, LeavesTheLowerPairsUntouched) {
  auto fx = MakeFixture(Refined(false));
  FitFixture& f = *fx;
  const auto cs = CompSpeciesOf(f);
  EquilWorkspace ws(f.m(), f.s());
  const Sens r = Sensitivities(f, 0, SolvePoint(f, cs, 0, ws).Ainv);
  for (int t = 0; t < f.sv(); ++t)
    for (int u = 0; u < t; ++u)
      for (int j = 0; j < f.s(); ++j) EXPECT_EQ(r.E[(t * f.sv() + u) * f.s() + j], 0.0);
}

}  // namespace
