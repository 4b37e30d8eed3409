// The Gauss-Newton evaluation against the oracle that holds the whole
// Jacobian and solves one tall least-squares system. The evaluation takes one
// of two arrangements:
// - channel by channel, folding each channel's weighted Jacobian into a
//   triangular factor: the criterion, sigma, residuals, gradient and
//   information matrix take the same sums in the same order and agree bit for
//   bit; the step comes from another factorisation and agrees to 1e-10;
// - when every channel weighs its rows alike, from Gram matrices: criterion,
//   sigma and residuals still agree bit for bit, the gradient and the
//   information matrix to the rounding of their terms (1e-12 of their
//   largest element), the step from the eigenpairs of J^T J to 1e-10.
// Cases: no, some and all fitted factors; outliers; weights per measurement
// and per point; the volume correction; a species without a signal;
// measurements in units of 1e-160 and 1e150.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/eval_work.h"
#include "engine/evaluate.h"
#include "engine/shared_row_weights.h"
#include "engine/robust.h"
#include "tests/engine/gauss_newton_oracle.h"
#include "tests/engine/oracle_agreement.h"
#include "tests/fixtures/evaluate_task.h"

namespace kvorn {
namespace {

using eval_task::MakeTask;
using eval_task::Task;
using eval_task::TaskShape;
using eval_task::Weights;
using oracle::ExpectClose;

struct BlockedCase {
  const char* name;
  int svl;
  int sv;
  Weights weights;
  int outliers;
  bool volume;
  bool darkSpecies;  // the free ligand has no signal in any channel
  double units;      // the measurements and spectra multiplied by this
  double k;          // Huber's constant
  double sigma;      // 0: the evaluation sets it
  unsigned seed;
  bool shared;       // the rows of a point weigh alike in every channel
};

std::ostream& operator<<(std::ostream& os, const BlockedCase& c) { return os << c.name; }

Task CaseTask(const BlockedCase& c) {
  Task t = eval_task::WeightedRandomTask(c.seed, c.svl, c.sv, c.weights, c.outliers);
  if (c.darkSpecies)
    for (int col = 0; col < t.l; ++col) t.Part[static_cast<std::size_t>(3) * t.l + col] = 0.0;  // L
  for (double& v : t.Prop) v *= c.units;
  for (double& v : t.Part) v *= c.units;
  if (c.volume) eval_task::AddVolumeCorrection(t);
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
  EvalWork work(blocked.pr, false);
  double usedSigma = 0.0;
  const Outcome got = Evaluate(blocked, c, [&](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g) {
    const double F = EvalGN(ctx, a, p, g, work);
    usedSigma = *a.sigma;
    return F;
  });
  // The residuals the step weighed are back in Resid: the arrangement taken.
  oracle::ExpectArrangement(blocked.pr, usedSigma, c.k, work.omega.data(), c.shared);
  if (::testing::Test::HasFatalFailure()) return;
  const Outcome want = Evaluate(oracle, c, [](WorkingProblem& ctx, const EvalArgs& a, double* p, double* g) {
    return oracle::OracleGaussNewton(ctx, a, p, g);
  });
  // The criterion and the residuals: the same sums in the same order.
  EXPECT_EQ(got.F, want.F);
  EXPECT_EQ(got.sigma, want.sigma);
  EXPECT_EQ(got.resid, want.resid);
  ASSERT_GT(oracle::MaxAbs(want.p), 0.0) << "the case has no step";
  if (c.shared) {
    ASSERT_GT(oracle::MaxAbs(want.g), 0.0) << "the case has no gradient";
    ASSERT_GT(oracle::MaxAbs(want.info), 0.0) << "the case has no information matrix";
    ExpectClose(got.g, want.g, 1e-12, "gradient");
    ExpectClose(got.info, want.info, 1e-12, "information matrix");
    ExpectClose(got.p, want.p, 1e-10, "step");
  } else {
    EXPECT_EQ(got.g, want.g);
    EXPECT_EQ(got.info, want.info);
    // The step: another factorisation of the same system.
    ExpectClose(got.p, want.p, 1e-10, "step");
  }
}

INSTANTIATE_TEST_SUITE_P(
    RandomTasks, GaussNewtonBlockedTest,
    ::testing::Values(
        // name, svl, sv, weights, outliers, volume, dark species, units, k, sigma, seed, shared
        BlockedCase{"NoFactorsLeastSquares", 0, 2, Weights::kUnit, 0, false, false, 1.0, 1000.0, 0.0, 1, true},
        BlockedCase{"NoFactorsRobustWeighted", 0, 2, Weights::kPerMeasurement, 3, false, false, 1.0, 1.345, 0.0, 2, false},
        BlockedCase{"OneFactorOneConstant", 1, 1, Weights::kUnit, 0, false, false, 1.0, 1000.0, 0.0, 3, true},
        BlockedCase{"OneFactorOutliers", 1, 2, Weights::kPerMeasurement, 4, false, false, 1.0, 1.345, 0.01, 4, false},
        BlockedCase{"TwoFactorsDarkLigand", 2, 2, Weights::kUnit, 0, false, true, 1.0, 1000.0, 0.0, 5, true},
        BlockedCase{"AllFactorsOutliersWeighted", 4, 2, Weights::kPerMeasurement, 5, false, false, 1.0, 1.0, 0.0, 6, true},
        BlockedCase{"TwoFactorsVolume", 2, 2, Weights::kPerMeasurement, 0, true, false, 1.0, 1000.0, 0.0, 9, false},
        BlockedCase{"NoFactorsDarkLigandVolume", 0, 2, Weights::kUnit, 1, true, true, 1.0, 1.345, 0.0, 12, true},
        BlockedCase{"TinyUnits", 2, 2, Weights::kPerMeasurement, 2, false, false, 1e-160, 1.345, 0.0, 14, false},
        BlockedCase{"HugeUnits", 1, 2, Weights::kUnit, 0, false, false, 1e150, 1000.0, 0.0, 15, true},
        BlockedCase{"FinalSettings", 2, 2, Weights::kPerMeasurement, 2, false, false, 1.0, 1.7976931348623157e308, 1.0, 13, false},
        BlockedCase{"PerPointWeights", 2, 2, Weights::kPerPoint, 0, false, false, 1.0, 1000.0, 0.0, 27, true},
        BlockedCase{"PerPointWeightsOutliers", 2, 2, Weights::kPerPoint, 3, false, false, 1.0, 1.345, 0.01, 28, false},
        BlockedCase{"PerPointAllFactorsVolume", 4, 2, Weights::kPerPoint, 0, true, false, 1.0, 1000.0, 0.0, 23, true},
        BlockedCase{"PerPointTinyUnitsDarkLigand", 2, 2, Weights::kPerPoint, 0, false, true, 1e-160, 1000.0, 0.0, 24, true},
        BlockedCase{"PerPointFinalSettings", 2, 2, Weights::kPerPoint, 2, false, false, 1.0, 1.7976931348623157e308, 1.0, 25, true}),
    [](const ::testing::TestParamInfo<BlockedCase>& info) { return std::string(info.param.name); });

// The shared arrangement needs every row weight of a point equal bit for bit
// in every channel: one measurement one ulp off (the last point of the last
// channel, where a short loop would stop), a factor-fit weight off, or a
// residual that is not a number sends the evaluation back to the
// channel-by-channel arrangement.
TEST(SharedRowWeightsTest, OneRowWeightOffDecidesAgainstSharing) {
  const BlockedCase c{"shared", 2, 2, Weights::kPerPoint, 0, false, false, 1.0, 1000.0, 0.0, 27, true};
  Task t = CaseTask(c);
  EvalWork work(t.pr, false);
  std::vector<double> p(t.sv), g(t.sv);
  double sigma = 0.0;
  const EvalArgs args{t.compSpecies.data(), c.k, &sigma, static_cast<double>((t.n - t.svl) * t.l - t.sv)};
  (void)EvalGN(t.pr, args, p.data(), g.data(), work);
  ASSERT_GE(t.l, 2) << "the case needs channels to compare";
  ASSERT_TRUE(RowWeightsShared(t.pr, sigma, c.k, work.omega.data()));
  const std::size_t last = t.W.size() - 1;
  struct Change {
    const char* what;
    double* value;
  };
  for (const Change& change : {Change{"W", &t.W[last]}, Change{"omega", &work.omega[last]}, Change{"Resid", &t.Resid[last]}}) {
    const double kept = *change.value;
    *change.value = std::string(change.what) == "Resid" ? std::nan("") : std::nextafter(kept, 2.0 * kept);
    EXPECT_FALSE(RowWeightsShared(t.pr, sigma, c.k, work.omega.data())) << change.what;
    *change.value = kept;
  }
  EXPECT_TRUE(RowWeightsShared(t.pr, sigma, c.k, work.omega.data()));
}

// One work record serves every evaluation of a fit: the second evaluation
// with it gives what a fresh record gives.
TEST(GaussNewtonWorkTest, ReusedWorkGivesTheResultsOfAFreshOne) {
  for (int svl : {0, 2}) {
    const BlockedCase c{"reuse", svl, 2, Weights::kPerMeasurement, 2, false, true, 1.0, 1.345, 0.0, 11, false};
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
