// Profile intervals and the bootstrap on synthetic tasks made from known
// constants.
#include "engine/uncertainty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/prepare.h"
#include "engine/probability.h"
#include "engine/progress.h"
#include "engine/fitted_task.h"
#include "engine/synthetic.h"

namespace kvorn {
namespace {

using synthetic::Fitted;
using synthetic::FitTask;

TEST(Probability, QuantilesAgainstTables) {
  // F(0.95; 1, 10) = 4.9646, F(0.95; 2, 20) = 3.4928, F(0.99; 3, 5) = 12.06.
  EXPECT_NEAR(FQuantile(0.95, 1, 10), 4.9646, 5e-4);
  EXPECT_NEAR(FQuantile(0.95, 2, 20), 3.4928, 5e-4);
  EXPECT_NEAR(FQuantile(0.99, 3, 5), 12.06, 1e-2);
  EXPECT_NEAR(FUpperTail(4.9646, 1, 10), 0.05, 1e-5);
  // t(0.975; 800)^2 = F(0.95; 1, 800), close to 1.96^2.
  EXPECT_NEAR(FQuantile(0.95, 1, 800), 3.853, 2e-3);
  EXPECT_NEAR(NormalQuantile(0.975), 1.959964, 1e-6);
  EXPECT_TRUE(std::isnan(FQuantile(1.0, 1, 10)));
  EXPECT_TRUE(std::isnan(FUpperTail(1.0, 0, 10)));
}

TEST(ProblemCopy, FitsOnItsOwnStorageAndLeavesTheSourceAlone) {
  synthetic::Task task = synthetic::Make(synthetic::OneToOne(10, 6, 1e-3));
  Fitted f = FitTask(task);
  const std::vector<double> prop = task.Prop, beta = task.Beta, w = task.W;
  const std::vector<double> start{f.problem.Beta[2] + 0.3};
  const Refit r = FitHolding(f.problem, f.options, -1, 0.0, start, f.problem.Scale);
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_NEAR(r.params[0], f.problem.Beta[2], 1e-5);
  EXPECT_EQ(task.Prop, prop);
  EXPECT_EQ(task.Beta, beta);
  EXPECT_EQ(task.W, w);

  // Leaving out a point drops its row.
  ProblemCopy without(f.problem, 3);
  EXPECT_EQ(without.problem().n, 9);
  EXPECT_EQ(without.problem().Prop[3 * 6], task.Prop[4 * 6]);
  EXPECT_THROW(ProblemCopy(f.problem, 10), std::invalid_argument);
}

// With precise data the criterion is quadratic over the interval: the profile
// interval is the asymptotic one, for a single constant and for three
// correlated ones (each profile refits the other two).
TEST(Profile, QuadraticCriterionGivesTheAsymptoticInterval) {
  for (const synthetic::Recipe& recipe : {synthetic::OneToOne(12, 8, 1e-6), synthetic::StepwiseML3(12, 10, 1e-6)}) {
    synthetic::Task task = synthetic::Make(recipe);
    Fitted f = FitTask(task);
    for (int threads : {1, 2}) {
      const ProfileResult p = ProfileIntervals(f.problem, f.options, f.sd, 0.95, threads);
      ASSERT_EQ(p.intervals.size(), static_cast<std::size_t>(f.problem.sv));
      EXPECT_GT(p.threshold, p.minimum);
      for (const ProfileInterval& iv : p.intervals) {
        ASSERT_TRUE(iv.lower.found) << iv.lower.note;
        ASSERT_TRUE(iv.upper.found) << iv.upper.note;
        EXPECT_NEAR(iv.estimate - iv.lower.bound, iv.asymptotic_half, 0.01 * iv.asymptotic_half);
        EXPECT_NEAR(iv.upper.bound - iv.estimate, iv.asymptotic_half, 0.01 * iv.asymptotic_half);
      }
    }
  }
}

// A 1:1 binding with few points and much noise: the interval is asymmetric,
// and its ends are where a dense grid of the criterion crosses the threshold.
TEST(Profile, AsymmetricIntervalMatchesADenseGrid) {
  synthetic::Recipe recipe = synthetic::OneToOne(6, 4, 0.02, 7);
  recipe.logBeta[2] = 4.5;
  synthetic::Task task = synthetic::Make(recipe);
  Fitted f = FitTask(task);
  const ProfileResult p = ProfileIntervals(f.problem, f.options, f.sd, 0.95, 2);
  const ProfileInterval& iv = p.intervals[0];
  ASSERT_TRUE(iv.lower.found) << iv.lower.note;
  ASSERT_TRUE(iv.upper.found) << iv.upper.note;

  // The grid: the criterion with the constant held at each value.
  const double hat = iv.estimate;
  const double reach = 3.0 * std::max(iv.upper.bound - hat, hat - iv.lower.bound);
  const int points = 600;
  double grid_lower = NAN, grid_upper = NAN, previous = NAN, previous_x = NAN;
  for (int k = 0; k <= points; ++k) {
    const double x = hat - reach + 2.0 * reach * k / points;
    const Refit r = FitHolding(f.problem, f.options, 0, x, std::vector<double>{x}, f.problem.Scale);
    ASSERT_TRUE(r.ok) << r.failure;
    const double g = r.criterion - p.threshold;
    if (k > 0 && (g < 0.0) != (previous < 0.0)) {
      const double cross = previous_x + (x - previous_x) * previous / (previous - g);
      if (x <= hat) grid_lower = cross;
      else grid_upper = cross;
    }
    previous = g;
    previous_x = x;
  }
  const double spacing = 2.0 * reach / points;
  EXPECT_NEAR(iv.lower.bound, grid_lower, spacing);
  EXPECT_NEAR(iv.upper.bound, grid_upper, spacing);
  const double left = hat - iv.lower.bound, right = iv.upper.bound - hat;
  EXPECT_GT(std::fabs(left - right), 0.1 * (left + right)) << "expected an asymmetric interval";
  EXPECT_EQ(left > right, hat - grid_lower > grid_upper - hat);
}

// Complexation so strong that every point is saturated: the criterion is
// flat above some log beta, so the data bound the constant from below only.
// The fit stops on the flat criterion with a finite constant (each step is
// kept within the largest log step) instead of running off to values whose
// equilibria are not numbers, and says success; its standard deviation
// shows the constant is not determined, and the profile finds the lower
// bound and states that there is no upper one.
TEST(Profile, ASpeciesTheDataCannotBoundHasNoBoundOnThatSide) {
  synthetic::Recipe recipe = synthetic::OneToOne(8, 4, 0.01, 3);
  recipe.logBeta[2] = 12.0;
  for (int i = 0; i < recipe.n; ++i) recipe.TC[i * 2 + 1] = 1e-3 * (0.1 + 0.1 * i);  // ligand below metal
  for (int method : {1, 0}) {
    SCOPED_TRACE(method == 1 ? "Gauss-Newton" : "Newton");
    synthetic::Task task = synthetic::Make(recipe);
    Fitted f = FitTask(task, synthetic::DefaultOptions(method));
    ASSERT_TRUE(std::isfinite(f.problem.Crit));
    ASSERT_TRUE(std::isfinite(f.problem.Beta[2]));
    EXPECT_TRUE(f.problem.Term == kTermGradient || f.problem.Term == kTermStep) << f.problem.Term;
    EXPECT_GT(f.problem.Beta[2], 8.0);
    EXPECT_FALSE(f.sd[0] < 1.0) << "a constant the data do not bound has an sd of more than a log unit";

    const ProfileResult p = ProfileIntervals(f.problem, f.options, f.sd, 0.95, 2);
    EXPECT_TRUE(p.intervals[0].lower.found) << p.intervals[0].lower.note;
    EXPECT_LT(p.intervals[0].lower.bound, f.problem.Beta[2]);
    EXPECT_GT(p.intervals[0].lower.bound, 4.0);
    EXPECT_FALSE(p.intervals[0].upper.found);
    EXPECT_NE(p.intervals[0].upper.note.find("no bound"), std::string::npos) << p.intervals[0].upper.note;
  }
}

TEST(Bootstrap, SameResultsWithOneAndTwoThreadsAndSeedMatters) {
  synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(10, 6, 0.02));
  Fitted f = FitTask(task);
  for (std::int32_t kind : {1, 2}) {
    const BootstrapResult one = Bootstrap(f.problem, f.options, kind, 12, 42, 0.9, 1);
    const BootstrapResult two = Bootstrap(f.problem, f.options, kind, 12, 42, 0.9, 2);
    ASSERT_EQ(one.estimates.size(), 12u * 3u);
    // A replicate the engine judges failed is NaN in both runs alike.
    for (std::size_t i = 0; i < one.estimates.size(); ++i) {
      if (std::isnan(one.estimates[i])) EXPECT_TRUE(std::isnan(two.estimates[i])) << i;
      else EXPECT_EQ(one.estimates[i], two.estimates[i]) << i;
    }
    EXPECT_EQ(one.failed, two.failed);
    EXPECT_LE(one.failed, 2);
    const BootstrapResult other = Bootstrap(f.problem, f.options, kind, 12, 43, 0.9, 2);
    EXPECT_NE(one.estimates, other.estimates);
    for (int t = 0; t < 3; ++t) {
      EXPECT_LT(one.lower[t], one.upper[t]);
      EXPECT_NEAR(one.correlation[t * 3 + t], 1.0, 1e-12);
    }
  }
  EXPECT_THROW(Bootstrap(f.problem, f.options, 3, 12, 1, 0.9, 1), std::invalid_argument);
  EXPECT_THROW(Bootstrap(f.problem, f.options, 1, 1, 1, 0.9, 1), std::invalid_argument);
}

// A small coverage study: data sets from known constants, each with its
// bootstrap percentile interval; the larger study is
// bench/bootstrap_coverage.sh. With this few sets the share is coarse, so
// the widths are also held against the asymptotic ones: intervals far too
// wide would cover every time.
TEST(Bootstrap, PercentileIntervalsCoverTheTruth) {
  const int sets = 30, replicates = 40;
  int covered = 0;
  double width_ratio = 0.0;
  for (int d = 0; d < sets; ++d) {
    synthetic::Task task = synthetic::Make(synthetic::OneToOne(8, 3, 0.03, 1000 + d));
    Fitted f = FitTask(task);
    const BootstrapResult b = Bootstrap(f.problem, f.options, 1, replicates, 7 + d, 0.95, 2);
    // A replicate whose fit the engine judges failed (its constant runs off
    // where the data no longer determine it) is left out and counted.
    ASSERT_LE(b.failed, replicates / 10);
    if (b.lower[0] <= task.trueParams[0] && task.trueParams[0] <= b.upper[0]) ++covered;
    width_ratio += (b.upper[0] - b.lower[0]) / (2.0 * 1.96 * f.sd[0]) / sets;
  }
  const double coverage = static_cast<double>(covered) / sets;
  EXPECT_GE(coverage, 0.85);
  EXPECT_GT(width_ratio, 0.75);
  EXPECT_LT(width_ratio, 1.3);
  RecordProperty("coverage", std::to_string(coverage));
  RecordProperty("width_ratio", std::to_string(width_ratio));
}

}  // namespace
}  // namespace kvorn
