// The Gauss-Newton evaluation, which builds the weighted Jacobian one channel
// at a time and folds it into a triangular factor, against the oracle that
// holds the whole Jacobian and solves one tall least-squares system. The
// criterion, sigma, residuals, gradient and information matrix take the same
// sums in the same order and agree bit for bit; the step comes from another
// factorisation and agrees to 1e-10 relative. Cases: no, some and all fitted
// factors; outliers and weights; the volume correction; a species without a
// signal; measurements in units of 1e-160 and 1e150.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/eval_work.h"
#include "engine/evaluate.h"
#include "engine/robust.h"
#include "tests/engine/gauss_newton_oracle.h"
#include "tests/fixtures/evaluate_task.h"

namespace kvorn {
namespace {

using eval_task::MakeTask;
using eval_task::Task;
using eval_task::TaskShape;

struct BlockedCase {
  const char* name;
  int svl;
  int sv;
  bool unitWeights;
  int outliers;
  bool volume;
  bool darkSpecies;  // the free ligand has no signal in any channel
  double units;      // the measurements and spectra multiplied by this
  double k;          // Huber's constant
  double sigma;      // 0: the evaluation sets it
  unsigned seed;
};

std::ostream& operator<<(std::ostream& os, const BlockedCase& c) { return os << c.name; }

Task CaseTask(const BlockedCase& c) {
  Task t = MakeTask(eval_task::RandomShape(c.seed, c.svl, c.sv, c.unitWeights, c.outliers));
  if (c.darkSpecies)
    for (int col = 0; col < t.l; ++col) t.Part[static_cast<std::size_t>(3) * t.l + col] = 0.0;  // L
  for (double& v : t.Prop) v *= c.units;
  for (double& v : t.Part) v *= c.units;
  if (c.volume) {
    t.Vol.assign(static_cast<std::size_t>(t.n) * t.l, 1.0);
    for (int i = 0; i < t.n; ++i) t.Vol[static_cast<std::size_t>(i) * t.l] = 1.0 + 0.03 * i;
    t.Face = {0, 2, 2, 1};
  }
  t.Bind();
  return t;
}

struct Outcome {
  double F = 0.0, sigma = 0.0;
  std::vector<double> p, g, info, resid;
};

template <class Eval>
Outcome Evaluate(Task& t, const BlockedCase& c, Eval eval) {
  Outcome o;
  o.p.assign(t.sv, 0.0), o.g.assign(t.sv, 0.0);
  double sigma = c.sigma * c.units;
  const double beta = c.k >= 1000.0 ? 1.0 : HuberBeta(c.k);
  const EvalArgs args{t.compSpecies.data(), c.k, &sigma, ((t.n - t.svl) * t.l - t.sv) * beta};
  o.F = eval(t.pr, args, o.p.data(), o.g.data());
  o.sigma = sigma;
  o.info = t.InfoMat;
  o.resid = t.Resid;
  return o;
}

class GaussNewtonBlockedTest : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(GaussNewtonBlockedTest, MatchesTheWholeJacobianOracle) {
  const BlockedCase& c = GetParam();
  Task base = CaseTask(c);
  Task blocked = base, oracle = base;
  const Outcome got = Evaluate(blocked, c, [](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g) {
    return EvalGN(ctx, a, p, g);
  });
  const Outcome want = Evaluate(oracle, c, [](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g) {
    return oracle::OracleGaussNewton(ctx, a, p, g);
  });
  // The same sums in the same order.
  EXPECT_EQ(got.F, want.F);
  EXPECT_EQ(got.sigma, want.sigma);
  EXPECT_EQ(got.resid, want.resid);
  EXPECT_EQ(got.g, want.g);
  EXPECT_EQ(got.info, want.info);
  // The step: another factorisation of the same system.
  double largest = 0.0;
  for (double v : want.p) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(largest, 0.0) << "the case has no step";
  for (int t = 0; t < static_cast<int>(want.p.size()); ++t)
    EXPECT_LE(std::fabs(got.p[t] - want.p[t]), 1e-10 * largest) << "step " << t << ": " << got.p[t] << " vs " << want.p[t];
}

INSTANTIATE_TEST_SUITE_P(
    RandomTasks, GaussNewtonBlockedTest,
    ::testing::Values(
        // name, svl, sv, unit weights, outliers, volume, dark species, units, k, sigma, seed
        BlockedCase{"NoFactorsLeastSquares", 0, 2, true, 0, false, false, 1.0, 1000.0, 0.0, 1},
        BlockedCase{"NoFactorsRobustWeighted", 0, 2, false, 3, false, false, 1.0, 1.345, 0.0, 2},
        BlockedCase{"OneFactorOneConstant", 1, 1, true, 0, false, false, 1.0, 1000.0, 0.0, 3},
        BlockedCase{"OneFactorOutliers", 1, 2, false, 4, false, false, 1.0, 1.345, 0.01, 4},
        BlockedCase{"TwoFactorsDarkLigand", 2, 2, true, 0, false, true, 1.0, 1000.0, 0.0, 5},
        BlockedCase{"AllFactorsOutliersWeighted", 4, 2, false, 5, false, false, 1.0, 1.0, 0.0, 6},
        BlockedCase{"TwoFactorsVolume", 2, 2, false, 0, true, false, 1.0, 1000.0, 0.0, 9},
        BlockedCase{"NoFactorsDarkLigandVolume", 0, 2, true, 1, true, true, 1.0, 1.345, 0.0, 12},
        BlockedCase{"TinyUnits", 2, 2, false, 2, false, false, 1e-160, 1.345, 0.0, 14},
        BlockedCase{"HugeUnits", 1, 2, true, 0, false, false, 1e150, 1000.0, 0.0, 15},
        BlockedCase{"FinalSettings", 2, 2, false, 2, false, false, 1.0, 1.7976931348623157e308, 1.0, 13}),
    [](const ::testing::TestParamInfo<BlockedCase>& info) { return std::string(info.param.name); });

// One work record serves every evaluation of a fit: the second evaluation
// with it gives what a fresh record gives.
TEST(GaussNewtonWorkTest, ReusedWorkGivesTheResultsOfAFreshOne) {
  for (int svl : {0, 2}) {
    const BlockedCase c{"reuse", svl, 2, false, 2, false, true, 1.0, 1.345, 0.0, 11};
    Task first = CaseTask(c);
    Task second = first;
    EvalWork work(first.pr, false);
    auto withWork = [&work](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g) {
      return EvalGN(ctx, a, p, g, work);
    };
    auto fresh = [](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g) { return EvalGN(ctx, a, p, g); };
    (void)Evaluate(first, c, withWork);
    (void)Evaluate(second, c, fresh);
    const Outcome a = Evaluate(first, c, withWork);
    const Outcome b = Evaluate(second, c, fresh);
    EXPECT_EQ(a.F, b.F) << "svl " << svl;
    EXPECT_EQ(a.g, b.g) << "svl " << svl;
    EXPECT_EQ(a.info, b.info) << "svl " << svl;
    EXPECT_EQ(a.p, b.p) << "svl " << svl;
  }
}

}  // namespace
}  // namespace kvorn
