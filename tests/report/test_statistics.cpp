// Report statistics checked by hand and against a direct computation in long
// double: pseudo-inverse and covariance, residual summaries, extreme cells,
// variances, moments, the chi-square test, correlations, singular values and
// vectors, dominant species and activity coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "matvek.h"
#include "report/statistics.h"
#include "tests/fixtures/worked_example.h"

namespace kvorn {
namespace {

using testing::WorkedExample;

// The spacing of doubles at 1 (2^-52), used to state tolerances in units of rounding error.
constexpr double kEps = 2.220446049250313e-16;

// A problem around a given information matrix (sv x sv) and residuals (n x l).
struct Case {
  WorkedExample ex;
  std::vector<double> h;
  std::vector<std::int32_t> uc;
  Case(std::int32_t sv, std::vector<double> info) : h(std::move(info)) {
    for (std::int32_t i = 0; i < sv; ++i) uc.push_back(i);
    ex.problem.sv = sv;
    ex.problem.InfoMat = h.empty() ? nullptr : h.data();
    ex.problem.UC = uc.empty() ? nullptr : uc.data();
  }
  ReportStatistics Compute() { return ComputeStatistics(ex.problem, ex.options); }
};

void ExpectMatrixNear(const std::vector<double>& got, const std::vector<double>& expected, double tol,
                      const char* what) {
  // A size mismatch leaves only this helper, before the loop could read past the end; the calling
  // test goes on. A tolerance of 0.0 demands equality.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], tol) << what << " element " << i << " got " << got[i];
}

TEST(ReportStatistics, DiagonalInformationKeepsItsInverseApartFromTheSingularVectors) {
  Case cs(2, {4.0, 0.0, 0.0, 1.0});
  cs.ex.problem.CovFactor = 2.0;
  const ReportStatistics st = cs.Compute();
  ExpectMatrixNear(st.pseudo_inverse, {0.25, 0.0, 0.0, 1.0}, 4 * kEps, "H+");
  // The covariance is the inverse times CovFactor: 2 * 0.25 = 0.5 and 2 * 1 = 2.
  ExpectMatrixNear(st.covariance, {0.5, 0.0, 0.0, 2.0}, 8 * kEps, "covariance");
  // The multiple correlation is sqrt(1 - 1 / (H_ii * H+_ii)), here sqrt(1 - 1 / (4 * 0.25)) = 0.
  // The root turns an error near 1e-16 into one near 1e-8, hence the much wider tolerance.
  ExpectMatrixNear(st.multiple_correlation, {0.0, 0.0}, 1e-7, "multiple");
  ExpectMatrixNear(st.partial_correlation, {-1.0, 0.0, 0.0, -1.0}, 4 * kEps, "partial");
  ExpectMatrixNear(st.total_correlation, {1.0, 0.0, 0.0, 1.0}, 4 * kEps, "total");
  // The singular values in the decomposition's order, each with its vector
  // (column k): H v = w v, |v| = 1. The decomposition may give -I here; that
  // must not show in the covariance above.
  ASSERT_EQ(st.singular_values.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    const double w = st.singular_values[k];
    // The vectors are stored row by row, so component i of vector k sits at 2 * i + k.
    const double v0 = st.singular_vectors[k], v1 = st.singular_vectors[2 + k];
    EXPECT_NEAR(4.0 * v0, w * v0, 1e-14) << "value " << k;
    EXPECT_NEAR(1.0 * v1, w * v1, 1e-14) << "value " << k;
    EXPECT_NEAR(v0 * v0 + v1 * v1, 1.0, 1e-14) << "value " << k;
  }
  // The sum equals the trace, 4 + 1, and so checks both values without assuming their order.
  EXPECT_NEAR(st.singular_values[0] + st.singular_values[1], 5.0, 1e-14);
}

TEST(ReportStatistics, FullInformationMatrixInverseAndCorrelations) {
  // H = [[2, 1], [1, 2]]: H^-1 = [[2, -1], [-1, 2]] / 3.
  Case cs(2, {2.0, 1.0, 1.0, 2.0});
  cs.ex.problem.CovFactor = 3.0;
  const ReportStatistics st = cs.Compute();
  ExpectMatrixNear(st.pseudo_inverse, {2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3}, 1e-15, "H+");
  // A factor of 3 cancels the division by 3 in the inverse.
  ExpectMatrixNear(st.covariance, {2.0, -1.0, -1.0, 2.0}, 4e-15, "covariance");
  ExpectMatrixNear(st.multiple_correlation, {0.5, 0.5}, 1e-14, "multiple");  // sqrt(1 - 1/(2 * 2/3))
  // Only the diagonal and the lower triangle are filled; the upper element stays 0. The partial
  // value comes from H, -1 / sqrt(2 * 2) = -0.5, and the same formula gives -1 on the diagonal.
  // The total value comes from the inverse, (-1/3) / (2/3) = -0.5.
  ExpectMatrixNear(st.partial_correlation, {-1.0, 0.0, -0.5, -1.0}, 1e-15, "partial");
  ExpectMatrixNear(st.total_correlation, {1.0, 0.0, -0.5, 1.0}, 1e-15, "total");

  // A 3 x 3 information matrix: H H+ = I.
  Case big(3, {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0});
  const ReportStatistics s3 = big.Compute();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      // Row i of H times column j of the inverse, both stored row by row.
      for (int k = 0; k < 3; ++k) sum += big.h[k + 3 * i] * s3.pseudo_inverse[j + 3 * k];
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-14) << i << "," << j;
    }
}

TEST(ReportStatistics, SingularInformationContributesNothingBelowThePrecision) {
  // Rank one: H+ = H / 4.
  Case rank_one(2, {1.0, 1.0, 1.0, 1.0});
  // The eigenvalues are 2 and 0. The zero one must be dropped rather than inverted, which leaves
  // 1/2 times the outer product of (1, 1) / sqrt(2), or 0.25 everywhere.
  ExpectMatrixNear(rank_one.Compute().pseudo_inverse, {0.25, 0.25, 0.25, 0.25}, 1e-15, "H+ of rank one");
  // All zero: H+ and the covariance are zero, the multiple correlation not finite.
  Case zero(2, {0.0, 0.0, 0.0, 0.0});
  const ReportStatistics st = zero.Compute();
  ExpectMatrixNear(st.pseudo_inverse, {0.0, 0.0, 0.0, 0.0}, 0.0, "H+ of zero");
  ExpectMatrixNear(st.covariance, {0.0, 0.0, 0.0, 0.0}, 0.0, "covariance of zero");
  for (double r : st.multiple_correlation) EXPECT_FALSE(std::isfinite(r));
}

TEST(ReportStatistics, NoRefinedParametersSkipsTheDecompositions) {
  // With no parameters Case passes null for both arrays. That must be accepted here, although a
  // null InfoMat is refused in the last test, where there are parameters to read.
  Case cs(0, {});
  const ReportStatistics st = cs.Compute();
  EXPECT_TRUE(st.pseudo_inverse.empty());
  EXPECT_TRUE(st.covariance.empty());
  EXPECT_TRUE(st.singular_values.empty());
  EXPECT_TRUE(st.singular_vectors.empty());
  EXPECT_TRUE(st.multiple_correlation.empty());
  EXPECT_EQ(st.df, 4);  // (3 - 1) * 2 - 0
}

TEST(ReportStatistics, ResidualSummariesVariancesMomentsAgainstADirectComputation) {
  for (int metric : {0, 25}) {
    // The metric decides the form of the chi-square test: 0 keeps whole degrees of freedom, while
    // 25 corrects them for kurtosis. The other expectations are the same for both.
    WorkedExample ex(0, metric);
    const std::vector<double> before = ex.resid;
    const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
    EXPECT_EQ(ex.resid, before) << "the problem's residuals stay as the engine left them";

    const int n = 3, l = 2;
    std::vector<long double> r(6);
    // The report shows residuals with the opposite sign to the engine's. They are stored point by
    // point, so channel c of point p is at c + l * p.
    for (int i = 0; i < 6; ++i) r[i] = -static_cast<long double>(ex.resid[i]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(st.residuals[i], -ex.resid[i]);
    for (int p = 0; p < n; ++p) {
      EXPECT_NEAR(st.point_mean[p], static_cast<double>((r[2 * p] + r[2 * p + 1]) / 2), 1e-16);
      EXPECT_NEAR(st.point_abs_mean[p], static_cast<double>((fabsl(r[2 * p]) + fabsl(r[2 * p + 1])) / 2), 1e-16);
    }
    long double sum = 0, abs_sum = 0, ssr = 0;
    for (int c = 0; c < l; ++c) {
      long double cs = 0, ca = 0;
      for (int p = 0; p < n; ++p) {
        cs += r[c + l * p];
        ca += fabsl(r[c + l * p]);
      }
      EXPECT_NEAR(st.channel_mean[c], static_cast<double>(cs / n), 1e-16);
      EXPECT_NEAR(st.channel_abs_mean[c], static_cast<double>(ca / n), 1e-16);
    }
    for (long double x : r) {
      sum += x;
      abs_sum += fabsl(x);
      ssr += x * x;
    }
    const long double mu = sum / 6;
    long double m2 = 0, m3 = 0, m4 = 0;
    for (long double x : r) {
      // Central moments divide by the count, 6, not by 5 as a sample variance would.
      m2 += (x - mu) * (x - mu) / 6;
      m3 += (x - mu) * (x - mu) * (x - mu) / 6;
      m4 += (x - mu) * (x - mu) * (x - mu) * (x - mu) / 6;
    }
    EXPECT_NEAR(st.general_mean, static_cast<double>(mu), 1e-16);
    EXPECT_NEAR(st.general_abs_mean, static_cast<double>(abs_sum / 6), 1e-16);
    EXPECT_NEAR(st.ssr, static_cast<double>(ssr), 1e-16);
    // Degrees of freedom are (n - svl) * l - sv, here (3 - 1) * 2 - 1.
    EXPECT_EQ(st.df, 3);
    EXPECT_NEAR(st.residual_variance, static_cast<double>(ssr / 3), 1e-16);
    EXPECT_DOUBLE_EQ(st.huber_variance, 0.04);
    EXPECT_NEAR(st.m2, static_cast<double>(m2), 1e-16);
    EXPECT_NEAR(st.m3, static_cast<double>(m3), 1e-17);
    EXPECT_NEAR(st.m4, static_cast<double>(m4), 1e-17);
    // Skewness is the squared form, m3^2 / m2^3, so it is never negative and loses the direction
    // of the tail. Kurtosis is the excess over the normal distribution's 3.
    const long double skew = m3 * m3 / (m2 * m2 * m2), kurt = m4 / (m2 * m2) - 3;
    EXPECT_NEAR(st.skewness, static_cast<double>(skew), 1e-13);
    EXPECT_NEAR(st.kurtosis, static_cast<double>(kurt), 1e-13);

    if (metric == 0) {
      EXPECT_TRUE(st.dof_is_integer);
      EXPECT_EQ(st.dof_integer, 3);
      EXPECT_NEAR(st.chi_observed, static_cast<double>(ssr), 1e-16);
      EXPECT_NEAR(st.chi_theoretical, 7.8147, 1e-4);  // 0.95 quantile, 3 degrees (a table value)
    } else {
      // The correction is 1 + kurtosis * df / (2 * count), which is 1 + kurt / 4 for df 3 and six
      // residuals. Both the degrees of freedom and the observed sum are divided by it.
      const long double f = 1 + kurt * 3 * 0.5L / 6;
      EXPECT_FALSE(st.dof_is_integer);
      EXPECT_NEAR(st.dof_real, static_cast<double>(3 / f), 1e-13);
      EXPECT_NEAR(st.chi_observed, static_cast<double>(ssr / f), 1e-13);
      EXPECT_EQ(st.chi_theoretical, Chi(static_cast<int>(st.dof_real)));
    }
  }
}

TEST(ReportStatistics, TheoreticalChiSquareTruncatesTheRealDegreesOfFreedom) {
  // Residuals whose kurtosis makes df / f a fraction: the theoretical value
  // is Chi of df / f truncated toward zero.
  WorkedExample ex(0, 10);
  // The excess kurtosis of these values is about -1.375. With the correction of the test above, f
  // is about 1 - 1.375 / 2 = 0.312, and 6 / f about 19.2, so the lookup is made at 19. The vector
  // must outlive the call, as the problem keeps only a pointer to it.
  std::vector<double> resid{1.0, -1.0, 2.0, -2.0, 0.5, -3.0};
  ex.problem.Resid = resid.data();
  ex.problem.svl = 0;
  ex.problem.sv = 0;  // df = 6
  const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
  ASSERT_TRUE(std::isfinite(st.dof_real));
  EXPECT_NE(st.dof_real, std::trunc(st.dof_real));
  EXPECT_EQ(st.chi_theoretical, Chi(static_cast<int>(std::trunc(st.dof_real))));
  // The line above compares Chi with itself, so this ties it to the tabulated 0.95 quantile for 10
  // degrees.
  EXPECT_NEAR(Chi(10), 18.307, 1e-3);
}

TEST(ReportStatistics, AllResidualsZero) {
  for (int metric : {0, 10}) {
    WorkedExample ex(0, metric);
    std::vector<double> zero(6, 0.0);
    ex.problem.Resid = zero.data();
    const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
    EXPECT_EQ(st.m2, 0.0);
    // Both shape measures divide by powers of m2, giving 0 / 0.
    EXPECT_FALSE(std::isfinite(st.skewness));
    EXPECT_FALSE(std::isfinite(st.kurtosis));
    // A zero residual can be the smallest but not the largest, so callers must check has_largest
    // before using its cell.
    EXPECT_FALSE(st.has_largest);
    EXPECT_TRUE(st.has_smallest);
    EXPECT_EQ(st.smallest_point, 0);
    EXPECT_EQ(st.smallest_channel, 0);
    EXPECT_EQ(st.residual_variance, 0.0);
    // The undefined kurtosis carries through to the degrees of freedom. NaN must be caught before
    // the conversion to int, which is undefined for it, so the theoretical value is NaN as well.
    if (metric != 0) {  // no degrees of freedom to truncate
      EXPECT_TRUE(std::isnan(st.dof_real));
      EXPECT_TRUE(std::isnan(st.chi_theoretical));
    }
  }
}

TEST(ReportStatistics, ExtremeResidualCells) {
  struct Row {
    std::vector<double> resid;  // engine residuals, 3 x 2
    bool has_largest;
    int largest_p, largest_c, smallest_p, smallest_c;
  };
  const double nan = std::nan("");
  // Extremes go by magnitude, and element i is point i / 2, channel i % 2. In the first row -0.4
  // is element 4, so the largest is at point 2, channel 0, and 0.05 is element 3, so the smallest
  // is at point 1, channel 1.
  const std::vector<Row> rows{
      {{0.1, -0.2, 0.3, 0.05, -0.4, 0.15}, true, 2, 0, 1, 1},
      {{1.0, -3.0, 3.0, 0.5, -0.5, 2.0}, true, 0, 1, 1, 1},  // the first of equals
      {{2.0, 2.0, -2.0, 2.0, 2.0, 2.0}, true, 0, 0, 0, 0},   // the same cell
      {{nan, 0.0, 1.0, nan, -4.0, nan}, true, 2, 0, 0, 1},   // NaN is never an extreme
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    WorkedExample ex;
    std::vector<double> resid = rows[i].resid;
    ex.problem.Resid = resid.data();
    const ReportStatistics st = ComputeStatistics(ex.problem, ex.options);
    EXPECT_EQ(st.has_largest, rows[i].has_largest) << "row " << i;
    EXPECT_EQ(st.largest_point, rows[i].largest_p) << "row " << i;
    EXPECT_EQ(st.largest_channel, rows[i].largest_c) << "row " << i;
    EXPECT_EQ(st.smallest_point, rows[i].smallest_p) << "row " << i;
    EXPECT_EQ(st.smallest_channel, rows[i].smallest_c) << "row " << i;
  }
}

TEST(ReportStatistics, DominantSpeciesRanking) {
  struct Row {
    std::vector<double> conc;  // two points of four species
    std::int32_t m;
    std::vector<std::int32_t> ranking;
  };
  const double nan = std::nan("");
  // Each point yields m species indices in order of falling concentration. In the second row 0.5
  // is taken at species 0, its equal at species 2 is passed over, and 0.2 and 0.1 give 3 and 1. At
  // the next point all four are equal, so only species 0 ranks and the two places left are filled
  // with 0, which reads the same as species 0.
  const std::vector<Row> rows{
      {{0.1, 0.4, 0.3, 0.2, 4.0, 3.0, 2.0, 1.0}, 3, {1, 2, 3, 0, 1, 2}},
      {{0.5, 0.1, 0.5, 0.2, 0.3, 0.3, 0.3, 0.3}, 3, {0, 3, 1, 0, 0, 0}},  // ties once; too few values
      {{nan, 0.2, nan, 0.1, -1.0, -2.0, -3.0, -4.0}, 2, {1, 3, 0, 1}},  // NaN skipped; negatives rank
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    WorkedExample ex;
    // The rows are const and the problem needs a pointer to writable data, hence a local copy that
    // lives through the call.
    std::vector<double> conc = rows[i].conc;
    ex.problem.s = 4;
    ex.problem.n = 2;
    ex.problem.m = rows[i].m;
    ex.problem.svl = 0;
    ex.problem.Conc = conc.data();
    EXPECT_EQ(ComputeStatistics(ex.problem, ex.options).ranking, rows[i].ranking) << "row " << i;
  }
}

TEST(ReportStatistics, ActivityCoefficientsOnlyWithActivities) {
  WorkedExample plain(0), act(1);
  EXPECT_TRUE(ComputeStatistics(plain.problem, plain.options).activity_coefficients.empty());
  const ReportStatistics st = ComputeStatistics(act.problem, act.options);
  ASSERT_EQ(st.activity_coefficients.size(), 6u);
  // The coefficient is the ratio of the two concentration arrays, element by element. A single
  // division gives the same double on both sides, so exact equality is right.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(st.activity_coefficients[i], act.conc[i] / act.mol_conc[i]);
}

TEST(ReportStatistics, MissingArraysAndNegativeDimensionsAreRefused) {
  {
    WorkedExample ex;
    ex.problem.InfoMat = nullptr;
    EXPECT_THROW(ComputeStatistics(ex.problem, ex.options), std::invalid_argument);
  }
  {
    // The molar concentrations are taken away with activities switched on, when the ratio above
    // needs them.
    WorkedExample ex(1);
    ex.problem.MolConc = nullptr;
    EXPECT_THROW(ComputeStatistics(ex.problem, ex.options), std::invalid_argument);
  }
  {
    WorkedExample ex;
    ex.problem.n = -1;
    // Caught by hand instead of with EXPECT_THROW, because the message must name the field and the
    // value found. FAIL is reached only if nothing was thrown.
    try {
      ComputeStatistics(ex.problem, ex.options);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("n must not be negative (found -1)"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kvorn
