// The influence of each point on the constants, from the leave-one-out fits.
#include "report/fit_uncertainty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/fitted_task.h"
#include "tests/fixtures/synthetic.h"

namespace kvorn {
namespace {

using synthetic::Fitted;
using synthetic::FitTask;

TEST(Influence, FlagsTheOutlyingPointAndMatchesTheCrossValidationRefit) {
  synthetic::Recipe recipe = synthetic::OneToOne(12, 5, 0.01, 5);
  for (int c = 0; c < 5; ++c) recipe.outliers.push_back({6, c});
  recipe.outlierShift = 1.0;
  synthetic::Task task = synthetic::Make(recipe);
  Fitted f = FitTask(task);
  const PointInfluence one = InfluenceOfPoints(f.problem, f.options, f.sd, 0.0, 1);
  const PointInfluence one_more = InfluenceOfPoints(f.problem, f.options, f.sd, 0.0, 2);
  EXPECT_EQ(one.params, one_more.params);
  EXPECT_NEAR(one.limit, 2.0 / std::sqrt(12.0), 1e-15);
  // The point moved by the outlier shifts the constant most.
  int worst = 0;
  for (int p = 1; p < 12; ++p)
    if (std::fabs(one.influence[p]) > std::fabs(one.influence[worst])) worst = p;
  EXPECT_EQ(worst, 6);
  // A limit just below that shift flags exactly the points beyond it.
  const double limit = 0.9 * std::fabs(one.influence[6]);
  const PointInfluence two = InfluenceOfPoints(f.problem, f.options, f.sd, limit, 2);
  EXPECT_EQ(two.limit, limit);
  for (int p = 0; p < 12; ++p) EXPECT_EQ(two.flagged[p] != 0, std::fabs(two.influence[p]) > limit) << p;
  EXPECT_TRUE(two.flagged[6]);
  EXPECT_GT(one.prediction_rms, 0.0);

  // The refit without point 6 is the fit of the task without that row.
  synthetic::Recipe reduced = recipe;
  reduced.n = 11;
  reduced.outliers.clear();
  synthetic::Task full = synthetic::Make(recipe);
  synthetic::Task without = synthetic::Make(reduced);
  for (int i = 0, k = 0; i < 12; ++i) {
    if (i == 6) continue;
    for (int c = 0; c < 2; ++c) without.TC[k * 2 + c] = full.TC[i * 2 + c];
    for (int c = 0; c < 5; ++c) without.Prop[k * 5 + c] = full.Prop[i * 5 + c];
    ++k;
  }
  without.Beta[2] = f.problem.Beta[2];
  Fitted g = FitTask(without);
  EXPECT_NEAR(one.params[6], g.problem.Beta[2], 1e-6);
}

}  // namespace
}  // namespace kvorn
