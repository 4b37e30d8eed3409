// The Newton evaluation in factored form against the oracle that builds the
// n x n projection and derivative matrices of every channel: gradient,
// Hessian, step, curvature direction and criterion agree to 1e-10 relative on
// a table of random tasks (no, one and all fitted factors; outliers; weights
// per measurement and per point; the activity and the volume corrections),
// both in the channel-by-channel arrangement and in the one for rows weighed
// alike in every channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/eval_work.h"
#include "engine/evaluate.h"
#include "engine/robust.h"
#include "engine/shared_row_weights.h"
#include "tests/engine/newton_oracle.h"
#include "tests/engine/oracle_agreement.h"
#include "tests/fixtures/evaluate_task.h"

namespace kvorn {
namespace {

using eval_task::MakeTask;
using eval_task::Task;
using eval_task::TaskShape;
using eval_task::Weights;
using oracle::ExpectClose;

struct OracleCase {
  const char* name;
  int svl;
  int sv;
  Weights weights;
  int outliers;
  bool activity;
  bool volume;
  double k;      // Huber's constant
  double sigma;  // 0: the evaluation sets it
  unsigned seed; // sizes, noise and offsets
  bool shared;   // the rows of a point weigh alike in every channel
};

std::ostream& operator<<(std::ostream& os, const OracleCase& c) { return os << c.name; }

struct Outcome {
  double F = 0.0, sigma = 0.0;
  std::vector<double> p, g, q, H, resid;
};

// A task of the case: sizes and offsets drawn from the seed.
Task CaseTask(const OracleCase& c) {
  Task t = eval_task::WeightedRandomTask(c.seed, c.svl, c.sv, c.weights, c.outliers);
  if (c.activity) {
    t.Charge = {1.0, 0.0, 2.0, -1.0};  // ML, ML2, M, L
    t.pr.Act = 1;
    t.pr.Pa = 0.5;
    t.pr.Pb = 1.5;
  }
  if (c.volume) eval_task::AddVolumeCorrection(t);
  t.Bind();
  return t;
}

template <class Eval>
Outcome EvaluateCase(Task& t, const OracleCase& c, Eval eval) {
  Outcome o;
  o.p.assign(t.sv, 0.0), o.g.assign(t.sv, 0.0), o.q.assign(t.sv, 0.0);
  double sigma = c.sigma;
  const double beta = c.k >= 1000.0 ? 1.0 : HuberBeta(c.k);
  const EvalArgs args{t.compSpecies.data(), c.k, &sigma, ((t.n - t.svl) * t.l - t.sv) * beta};
  o.F = eval(t.pr, args, o.p.data(), o.g.data(), o.q.data());
  o.sigma = sigma;
  o.H = t.InfoMat;
  o.resid = t.Resid;
  return o;
}

class NewtonOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(NewtonOracleTest, FactoredEvaluationMatchesTheOracle) {
  const OracleCase& c = GetParam();
  Task base = CaseTask(c);
  Task factored = base, oracle = base;
  EvalWork work(factored.pr, true);
  double usedSigma = 0.0;
  const Outcome got = EvaluateCase(factored, c, [&](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g, double* q) {
    const double F = EvalNewton(ctx, a, p, g, q, work);
    usedSigma = *a.sigma;
    return F;
  });
  oracle::ExpectArrangement(factored.pr, usedSigma, c.k, work.omega.data(), c.shared);
  if (::testing::Test::HasFatalFailure()) return;
  const Outcome want = EvaluateCase(oracle, c, [](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g, double* q) {
    return oracle::OracleNewton(ctx, a, p, g, q);
  });
  constexpr double kTol = 1e-10;
  EXPECT_LE(std::fabs(got.F - want.F), kTol * std::fabs(want.F));
  EXPECT_EQ(got.sigma, want.sigma);
  EXPECT_EQ(got.resid, want.resid);
  ExpectClose(got.g, want.g, kTol, "gradient");
  ExpectClose(got.H, want.H, kTol, "Hessian");
  ExpectClose(got.p, want.p, kTol, "step");
  ExpectClose(got.q, want.q, kTol, "curvature direction");
  EXPECT_GT(oracle::MaxAbs(want.g), 0.0);  // the case is not trivially zero
}

// The same work record serves every evaluation of a fit: a second evaluation
// with it gives what a fresh record gives.
TEST(NewtonWorkTest, ReusedWorkGivesTheResultsOfAFreshOne) {
  for (int svl : {0, 2}) {
    const OracleCase c{"reuse", svl, 2, Weights::kPerMeasurement, 2, false, false, 1.345, 0.0, 11, false};
    Task first = CaseTask(c);
    Task second = first;
    EvalWork work(first.pr, true);
    auto withWork = [&work](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g, double* q) {
      return EvalNewton(ctx, a, p, g, q, work);
    };
    auto fresh = [](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g, double* q) {
      return EvalNewton(ctx, a, p, g, q);
    };
    (void)EvaluateCase(first, c, withWork);
    (void)EvaluateCase(second, c, fresh);
    const Outcome a = EvaluateCase(first, c, withWork);
    const Outcome b = EvaluateCase(second, c, fresh);
    EXPECT_EQ(a.F, b.F) << "svl " << svl;
    EXPECT_EQ(a.g, b.g) << "svl " << svl;
    EXPECT_EQ(a.H, b.H) << "svl " << svl;
    EXPECT_EQ(a.p, b.p) << "svl " << svl;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RandomTasks, NewtonOracleTest,
    ::testing::Values(
        // name, svl, sv, weights, outliers, activity, volume, k, sigma, seed, shared
        OracleCase{"NoFactorsLeastSquares", 0, 2, Weights::kUnit, 0, false, false, 1000.0, 0.0, 1, true},
        OracleCase{"NoFactorsRobustWeighted", 0, 2, Weights::kPerMeasurement, 3, false, false, 1.345, 0.0, 2, false},
        OracleCase{"OneFactorOneConstant", 1, 1, Weights::kUnit, 0, false, false, 1000.0, 0.0, 3, true},
        OracleCase{"OneFactorOutliers", 1, 2, Weights::kPerMeasurement, 4, false, false, 1.345, 0.01, 4, false},
        OracleCase{"AllFactorsLeastSquares", 4, 2, Weights::kUnit, 0, false, false, 1000.0, 0.0, 5, true},
        OracleCase{"AllFactorsOutliersWeighted", 4, 2, Weights::kPerMeasurement, 5, false, false, 1.0, 0.0, 6, true},
        OracleCase{"TwoFactorsActivity", 2, 2, Weights::kUnit, 0, true, false, 1000.0, 0.0, 7, true},
        OracleCase{"AllFactorsActivityOutliers", 4, 2, Weights::kPerMeasurement, 3, true, false, 1.345, 0.0, 8, false},
        OracleCase{"TwoFactorsVolume", 2, 2, Weights::kPerMeasurement, 0, false, true, 1000.0, 0.0, 9, false},
        OracleCase{"OneFactorVolumeActivityOutliers", 1, 2, Weights::kPerMeasurement, 2, true, true, 1.5, 0.0, 10, false},
        OracleCase{"NoFactorsVolumeActivity", 0, 2, Weights::kUnit, 1, true, true, 1.345, 0.0, 12, true},
        OracleCase{"AllFactorsFinalSettings", 4, 2, Weights::kPerMeasurement, 2, false, false, 1.7976931348623157e308, 1.0, 13, false},
        OracleCase{"PerPointTwoFactors", 2, 2, Weights::kPerPoint, 0, false, false, 1000.0, 0.0, 27, true},
        OracleCase{"PerPointTwoFactorsOutliers", 2, 2, Weights::kPerPoint, 3, false, false, 1.345, 0.01, 28, false},
        OracleCase{"PerPointAllFactorsVolumeActivity", 4, 2, Weights::kPerPoint, 0, true, true, 1000.0, 0.0, 23, true},
        OracleCase{"PerPointNoFactorsActivity", 0, 2, Weights::kPerPoint, 0, true, false, 1000.0, 0.0, 24, true},
        OracleCase{"PerPointOneFactorOneConstant", 1, 1, Weights::kPerPoint, 0, false, false, 1000.0, 0.0, 26, true},
        OracleCase{"PerPointFinalSettings", 2, 2, Weights::kPerPoint, 2, false, false, 1.7976931348623157e308, 1.0, 25, true}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvorn
