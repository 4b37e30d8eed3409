// The fit of emf readings: synthetic titrations made from known constants
// are fitted back to their truth by both methods, E0 comes back as the data
// were made with, the weights follow dE/dv as central differences give it,
// the information matrix is the one of the central-difference Jacobian, and
// the units of concentration and of the emf do not change the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/emf_block.h"
#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/emf_synthetic.h"

namespace kvorn {
namespace {

using emf_synthetic::System;
using emf_synthetic::Task;
using emf_synthetic::Titration;

FitOptions Options(int method, int iterMax = 50) {
  FitOptions o{};
  o.IterMax = iterMax;
  o.outlier_percent = 0;
  o.method = DecodeMethod(method);
  o.GradTol = 5e-6;
  o.MinStep = 1e-7;
  o.MaxStep = 1.0;
  o.TypeX = 10.0;
  o.TypeF = 1e-4;
  o.StepTol = 1e-6;
  o.Alpha = 1e-4;
  return o;
}

struct Fitted {
  FitOutcome outcome;
  std::vector<double> beta;
  std::vector<double> sd;
};

Fitted FitAlone(Task& task, const std::vector<double>& start, int method, int iterMax = 50) {
  FitProblem& P = task.Alone(start);
  FitOptions o = Options(method, iterMax);
  SilentProgress quiet;
  Fitted f;
  f.outcome = PrepareFit(P, o, quiet, &task.emf);
  f.beta = task.beta;
  const int sv = P.sv;
  // sd from CovFactor * InfoMat^-1 (sv <= 2 here: the inverse by hand).
  if (sv == 1) f.sd = {std::sqrt(P.CovFactor / task.info[0])};
  if (sv == 2) {
    const double a = task.info[0], b = task.info[1], d = task.info[3], det = a * d - b * b;
    f.sd = {std::sqrt(P.CovFactor * d / det), std::sqrt(P.CovFactor * a / det)};
  }
  return f;
}

std::vector<double> Start(const System& sys, const std::vector<double>& shift) {
  std::vector<double> b = sys.logBeta;
  for (std::size_t t = 0; t < sys.UC.size(); ++t) b[static_cast<std::size_t>(sys.UC[t])] += shift[t];
  return b;
}

TEST(EmfFit, DiproticAcidComesBackToItsTruthByBothMethods) {
  const System sys = emf_synthetic::Diprotic();
  for (int method : {1, 0}) {
    Task task(sys, {emf_synthetic::AcidWithBase(40, 2.6, 400.1)}, 0.1, 7, 0.1, 0.0);
    task.electrodes[0].E0 = 380.0;  // the start of the refined E0
    const Fitted f = FitAlone(task, Start(sys, {-0.5, 0.6}), method);
    SCOPED_TRACE(method == 1 ? "Gauss-Newton" : "Newton");
    ASSERT_TRUE(f.outcome.success()) << f.outcome.reason;
    EXPECT_TRUE(task.P.Term == kTermGradient || task.P.Term == kTermStep) << task.P.Term;
    for (std::size_t t = 0; t < sys.UC.size(); ++t) {
      const double truth = sys.logBeta[static_cast<std::size_t>(sys.UC[t])];
      EXPECT_NEAR(f.beta[static_cast<std::size_t>(sys.UC[t])], truth, 4 * f.sd[t] + 1e-3) << t;
      EXPECT_LT(f.sd[t], 0.02);
    }
    EXPECT_NEAR(task.electrodes[0].E0, 400.1, 0.3);
    EXPECT_GT(task.electrodes[0].E0Var, 0.0);
    // The scale of the residuals is that of the noise over sigma_E (1 here).
    EXPECT_NEAR(task.emf.Scale, 1.0, 0.25);
    EXPECT_EQ(task.emf.dof, 40 - 1 - 2);
  }
}

// Exact data: both methods land on the truth to many digits, E0 too.
TEST(EmfFit, ExactDataGiveTheTruthAndTheirE0) {
  const System sys = emf_synthetic::Diprotic();
  for (int method : {1, 0}) {
    Task task(sys, {emf_synthetic::AcidWithBase(30, 2.6, 395.0)}, 0.0, 1, 0.1, 0.0);
    task.electrodes[0].E0 = 410.0;
    const Fitted f = FitAlone(task, Start(sys, {0.4, -0.3}), method);
    ASSERT_EQ(f.outcome.status, FitStatus::kSuccess) << f.outcome.reason;
    EXPECT_NEAR(f.beta[3], 9.6, 1e-6);
    EXPECT_NEAR(f.beta[4], 12.0, 1e-6);
    EXPECT_NEAR(task.electrodes[0].E0, 395.0, 1e-5);
  }
}

// The weights come from dE/dv of the model, which central differences of
// the emf against the added volume confirm.
TEST(EmfFit, WeightsFollowTheSlopeOfTheEmfAgainstTheVolume) {
  const System sys = emf_synthetic::Diprotic();
  Task task(sys, {emf_synthetic::AcidWithBase(25, 2.6, 400.0)}, 0.0, 1, 0.2, 0.01);
  const Fitted f = FitAlone(task, sys.logBeta, 1);
  ASSERT_TRUE(f.outcome.success()) << f.outcome.reason;
  const Titration& t = task.titrations()[0];
  double steepest = 0.0;
  for (int i = 0; i < task.n; ++i) {
    const double v = task.volume[static_cast<std::size_t>(i)], h = 1e-5;
    const double fd = (emf_synthetic::Emf(sys, t, f.beta, v + h, 0.0) - emf_synthetic::Emf(sys, t, f.beta, v - h, 0.0)) / (2 * h);
    EXPECT_NEAR(task.dEdv[static_cast<std::size_t>(i)], fd, 1e-4 * std::fabs(fd) + 1e-3) << i;
    EXPECT_NEAR(task.Weight[static_cast<std::size_t>(i)], 1.0 / (0.04 + fd * fd * 1e-4),
                1e-4 / (0.04 + fd * fd * 1e-4)) << i;
    steepest = std::fmax(steepest, std::fabs(fd));
  }
  EXPECT_GT(steepest, 100.0);  // the equivalence points are in the data
}

// The information matrix of the final (least-squares) evaluation is J^T W J
// of the emf with E0 refitted at every constant: central differences of the
// calculated emf of single evaluations (IterMax 0) rebuild it. The volume
// error is 0 here, so that the weights do not move with the constants.
TEST(EmfFit, InformationMatrixIsThatOfTheCentralDifferenceJacobian) {
  const System sys = emf_synthetic::Diprotic();
  const std::vector<double> at = Start(sys, {0.05, -0.04});
  for (int refine : {1, 0}) {
    Task base(sys, {emf_synthetic::AcidWithBase(20, 2.6, 400.0)}, 0.05, 3, 0.1, 0.0);
    base.electrodes[0].refineE0 = refine;
    (void)FitAlone(base, at, 1, 0);
    const std::vector<double> info = base.info, weight = base.Weight;
    const double h = 1e-5;  // natural-log units
    std::vector<std::vector<double>> J(2, std::vector<double>(static_cast<std::size_t>(base.n)));
    for (int t = 0; t < 2; ++t) {
      std::vector<double> side[2];
      for (int k = 0; k < 2; ++k) {
        Task task(sys, {emf_synthetic::AcidWithBase(20, 2.6, 400.0)}, 0.05, 3, 0.1, 0.0);
        task.electrodes[0].refineE0 = refine;
        std::vector<double> b = at;
        b[static_cast<std::size_t>(sys.UC[static_cast<std::size_t>(t)])] += (k == 0 ? h : -h) * 0.4342944819032518;
        (void)FitAlone(task, b, 1, 0);
        side[k] = task.Ecalc;
      }
      for (int i = 0; i < base.n; ++i)
        J[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] = (side[0][static_cast<std::size_t>(i)] - side[1][static_cast<std::size_t>(i)]) / (2 * h);
    }
    for (int t = 0; t < 2; ++t)
      for (int u = 0; u < 2; ++u) {
        double sum = 0.0;
        for (int i = 0; i < base.n; ++i)
          sum += weight[static_cast<std::size_t>(i)] * J[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] * J[static_cast<std::size_t>(u)][static_cast<std::size_t>(i)];
        EXPECT_NEAR(info[static_cast<std::size_t>(t * 2 + u)], sum, 1e-5 * std::fabs(sum)) << refine << " " << t << u;
      }
  }
}

// The Newton evaluation's Hessian of the least-squares criterion (the final
// evaluation: sigma 1) away from the minimum, where its second-derivative
// terms matter: sum w J J^T - sum w (E - Ecalc) d2E, with J and d2E from
// central differences of the calculated emf (E0 given, so that the model
// is E0 + f alone).
TEST(EmfFit, NewtonHessianIsThatOfCentralDifferences) {
  const System sys = emf_synthetic::Diprotic();
  const std::vector<double> at = Start(sys, {0.3, -0.25});
  auto ecalc = [&](double d0, double d1, bool newton, std::vector<double>* info) {
    Task task(sys, {emf_synthetic::AcidWithBase(20, 2.6, 400.0)}, 0.05, 3, 0.1, 0.0);
    task.electrodes[0].refineE0 = 0;
    std::vector<double> b = at;
    b[3] += d0 * 0.4342944819032518;
    b[4] += d1 * 0.4342944819032518;
    (void)FitAlone(task, b, newton ? 0 : 1, 0);
    if (info != nullptr) *info = task.info;
    return std::make_pair(task.Ecalc, std::make_pair(task.E, task.Weight));
  };
  std::vector<double> hessian;
  const auto base = ecalc(0, 0, true, &hessian);
  const std::vector<double>& E = base.second.first;
  const std::vector<double>& w = base.second.second;
  const double h = 2e-4;
  const int n = static_cast<int>(E.size());
  std::vector<std::vector<double>> J(2);
  for (int t = 0; t < 2; ++t) {
    const auto plus = ecalc(t == 0 ? h : 0, t == 1 ? h : 0, true, nullptr).first;
    const auto minus = ecalc(t == 0 ? -h : 0, t == 1 ? -h : 0, true, nullptr).first;
    for (int i = 0; i < n; ++i) J[static_cast<std::size_t>(t)].push_back((plus[static_cast<std::size_t>(i)] - minus[static_cast<std::size_t>(i)]) / (2 * h));
  }
  double curvature = 0.0;  // how much the second-derivative terms weigh
  for (int t = 0; t < 2; ++t)
    for (int u = t; u < 2; ++u) {
      auto shifted = [&](double a, double b) {
        double d[2] = {0, 0};
        d[t] += a;
        d[u] += b;
        return ecalc(d[0], d[1], true, nullptr).first;
      };
      const auto pp = shifted(h, h), pm = shifted(h, -h), mp = shifted(-h, h), mm = shifted(-h, -h);
      double sum = 0.0, second = 0.0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const double d2 = (pp[i] - pm[i] - mp[i] + mm[i]) / (4 * h * h);
        sum += w[i] * J[static_cast<std::size_t>(t)][i] * J[static_cast<std::size_t>(u)][i];
        second -= w[i] * (E[i] - base.first[i]) * d2;
      }
      curvature = std::fmax(curvature, std::fabs(second));
      EXPECT_NEAR(hessian[static_cast<std::size_t>(t * 2 + u)], sum + second, 2e-4 * std::fabs(sum + second)) << t << u;
      EXPECT_EQ(hessian[static_cast<std::size_t>(t * 2 + u)], hessian[static_cast<std::size_t>(u * 2 + t)]);
    }
  EXPECT_GT(curvature, 0.05 * std::fabs(hessian[0]));  // the check sees the second derivatives
}

// A metal and a ligand with known protonation: ML and ML2 from two
// titrations at different metal-to-ligand ratios, each electrode with its own E0.
TEST(EmfFit, MetalLigandFromTwoTitrationsAtDifferentRatios) {
  System sys;
  sys.s = 8;
  sys.m = 3;  // H, L, M
  sys.V = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 1, 1, 0, 2, 1, 0, 0, 1, 1, 0, 2, 1};
  sys.logBeta = {0, 0, 0, -13.78, 9.6, 12.0, 8.0, 14.5};
  sys.UC = {6, 7};
  sys.hydroxide = 3;
  auto titration = [](double metal, double E0) {
    Titration t;
    t.cell = {0.012, 0.005, metal};
    t.stock = {-0.1, 0.0, 0.0};
    for (int i = 0; i < 40; ++i) t.added.push_back(2.3 * (i + 1) / 40);
    t.E0 = E0;
    return t;
  };
  for (int method : {1, 0}) {
    Task task(sys, {titration(0.0045, 401.0), titration(0.0016, 396.5)}, 0.1, 11, 0.1, 0.002);
    task.electrodes[0].E0 = task.electrodes[1].E0 = 390.0;
    const Fitted f = FitAlone(task, Start(sys, {-0.6, 0.5}), method);
    ASSERT_TRUE(f.outcome.success()) << f.outcome.reason;
    EXPECT_NEAR(f.beta[6], 8.0, 4 * f.sd[0] + 1e-3);
    EXPECT_NEAR(f.beta[7], 14.5, 4 * f.sd[1] + 1e-3);
    EXPECT_NEAR(task.electrodes[0].E0, 401.0, 0.3);
    EXPECT_NEAR(task.electrodes[1].E0, 396.5, 0.3);
    EXPECT_EQ(task.emf.dof, 80 - 2 - 2);
  }
}

// Units: concentrations in mmol/l move every log constant by its
// stoichiometry and E0 by slope * 3; readings in V with slope and sigma in V
// give the same constants and E0 / 1000.
TEST(EmfFit, UnitsOfConcentrationAndOfTheEmfDoNotChangeTheAnswer) {
  const System sys = emf_synthetic::Diprotic();
  Task ref(sys, {emf_synthetic::AcidWithBase(30, 2.6, 400.0)}, 0.1, 5, 0.1, 0.002);
  const Fitted a = FitAlone(ref, Start(sys, {0.3, 0.3}), 1);
  ASSERT_TRUE(a.outcome.success()) << a.outcome.reason;

  Task milli(sys, {emf_synthetic::AcidWithBase(30, 2.6, 400.0)}, 0.1, 5, 0.1, 0.002);
  for (double& x : milli.TC) x *= 1000.0;
  for (double& x : milli.dTdv) x *= 1000.0;
  std::vector<double> start = Start(sys, {0.3, 0.3});
  for (int j = 0; j < sys.s; ++j) {
    double sum = 0.0;
    for (int c = 0; c < sys.m; ++c) sum += sys.V[static_cast<std::size_t>(j * sys.m + c)];
    start[static_cast<std::size_t>(j)] += (1.0 - sum) * 3.0;
  }
  const Fitted b = FitAlone(milli, start, 1);
  ASSERT_TRUE(b.outcome.success()) << b.outcome.reason;
  for (std::size_t t = 0; t < 2; ++t) {
    const std::size_t j = static_cast<std::size_t>(sys.UC[t]);
    const double shift = j == 3 ? -3.0 : -6.0;  // HL (2 components), H2L (3)
    EXPECT_NEAR(b.beta[j], a.beta[j] + shift, 1e-6) << j;
    EXPECT_NEAR(b.sd[t], a.sd[t], 1e-6 * a.sd[t]);
  }
  EXPECT_NEAR(milli.electrodes[0].E0, ref.electrodes[0].E0 - 3.0 * 59.16, 1e-4);

  Task volts(sys, {emf_synthetic::AcidWithBase(30, 2.6, 400.0)}, 0.1, 5, 1e-4, 0.002);
  for (double& x : volts.E) x /= 1000.0;
  volts.electrodes[0].slope /= 1000.0;
  volts.electrodes[0].E0 /= 1000.0;
  const Fitted c = FitAlone(volts, Start(sys, {0.3, 0.3}), 1);
  ASSERT_TRUE(c.outcome.success()) << c.outcome.reason;
  for (std::size_t t = 0; t < 2; ++t) {
    const std::size_t j = static_cast<std::size_t>(sys.UC[t]);
    EXPECT_NEAR(c.beta[j], a.beta[j], 1e-6);
    EXPECT_NEAR(c.sd[t], a.sd[t], 1e-6 * a.sd[t]);
  }
  EXPECT_NEAR(volts.electrodes[0].E0 * 1000.0, ref.electrodes[0].E0, 1e-5);
}

// Spectra and emf of the same titration fitted together: the constants and
// E0 come back, each block keeps its own scale (the noise of its own data),
// and the spectra make the constants more precise than the emf alone. The
// absorbing species are fitted, so the working order of the species differs
// from the client's, which the emf block must follow.
TEST(EmfFit, SpectraAndEmfTogetherShareTheConstants) {
  const System sys = emf_synthetic::Diprotic();
  std::vector<std::vector<double>> eps(3, std::vector<double>(12));
  for (int c = 0; c < 12; ++c) {
    eps[0][static_cast<std::size_t>(c)] = 100.0 + 40.0 * c;          // L
    eps[1][static_cast<std::size_t>(c)] = 900.0 - 30.0 * c;          // HL
    eps[2][static_cast<std::size_t>(c)] = 300.0 + 10.0 * (c % 5);    // H2L
  }
  Fitted alone;
  {
    Task task(sys, {emf_synthetic::AcidWithBase(30, 2.6, 400.0)}, 0.1, 21, 0.1, 0.0);
    alone = FitAlone(task, Start(sys, {0.3, -0.3}), 1);
    ASSERT_TRUE(alone.outcome.success()) << alone.outcome.reason;
  }
  for (int method : {1, 0}) {
    SCOPED_TRACE(method == 1 ? "Gauss-Newton" : "Newton");
    Task task(sys, {emf_synthetic::AcidWithBase(30, 2.6, 400.0)}, 0.1, 21, 0.1, 0.0);
    task.electrodes[0].E0 = 385.0;
    FitProblem& P = task.WithSpectra(Start(sys, {0.3, -0.3}), {1, 3, 4}, eps, 0.002, 5);
    FitOptions o = Options(method);
    SilentProgress quiet;
    const FitOutcome outcome = PrepareFit(P, o, quiet, &task.emf);
    ASSERT_TRUE(outcome.success()) << outcome.reason;
    const double a = task.info[0], b = task.info[1], d = task.info[3], det = a * d - b * b;
    const double sd[2] = {std::sqrt(P.CovFactor * d / det), std::sqrt(P.CovFactor * a / det)};
    EXPECT_NEAR(task.beta[3], 9.6, 4 * sd[0] + 1e-3);
    EXPECT_NEAR(task.beta[4], 12.0, 4 * sd[1] + 1e-3);
    EXPECT_LT(sd[0], alone.sd[0]);
    EXPECT_LT(sd[1], alone.sd[1]);
    EXPECT_NEAR(task.electrodes[0].E0, 400.0, 0.3);
    EXPECT_NEAR(P.Scale, 0.002, 0.0006);        // the spectra's own noise
    EXPECT_NEAR(task.emf.Scale, 1.0, 0.3);      // the emf's, over sigma_E
    EXPECT_EQ(task.emf.dof, 30 - 1);
    // The emf block's concentrations are in the client's species order.
    for (int i = 0; i < task.n; i += 7)
      EXPECT_NEAR(task.Conc[static_cast<std::size_t>(i * sys.s)], task.conc[static_cast<std::size_t>(i * sys.s)],
                  1e-9 * task.conc[static_cast<std::size_t>(i * sys.s)]) << i;
    // The fitted molar spectrum of HL (client row 3) is the truth.
    for (int c = 0; c < 12; c += 4)
      EXPECT_NEAR(task.part[static_cast<std::size_t>(3 * 12 + c)], eps[1][static_cast<std::size_t>(c)],
                  0.02 * eps[1][static_cast<std::size_t>(c)]) << c;
  }
}

// What the block cannot fit is refused before anything changes.
TEST(EmfFit, RefusesWhatItCannotFit) {
  const System sys = emf_synthetic::Diprotic();
  struct Case {
    const char* what;
    void (*spoil)(Task&);
  };
  const Case cases[] = {
      {"a slope of 0", [](Task& t) { t.electrodes[0].slope = 0.0; }},
      {"a reading that is not a number", [](Task& t) { t.E[3] = std::nan(""); }},
      {"an electrode on a complex", [](Task& t) { t.electrodes[0].species = 3; }},
      {"an electrode species out of range", [](Task& t) { t.electrodes[0].species = 9; }},
      {"sigma_E of 0", [](Task& t) { t.emf.sigmaE = 0.0; }},
      {"a point of no titration", [](Task& t) { t.titration[2] = 2; }},
      {"a refined E0 without a point", [](Task& t) { std::fill(t.titration.begin(), t.titration.end(), 0); }},
  };
  for (const Case& c : cases) {
    Task task(sys, {emf_synthetic::AcidWithBase(10, 2.6, 400.0), emf_synthetic::AcidWithBase(10, 2.6, 401.0)}, 0.0, 1,
              0.1, 0.0);
    c.spoil(task);
    FitProblem& P = task.Alone(sys.logBeta);
    FitOptions o = Options(1);
    SilentProgress quiet;
    EXPECT_THROW(PrepareFit(P, o, quiet, &task.emf), std::invalid_argument) << c.what;
    EXPECT_EQ(task.beta, sys.logBeta) << c.what;
  }
}

}  // namespace
}  // namespace kvorn
