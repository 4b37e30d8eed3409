#include "report/statistics.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/fit_options.h"
#include "engine/memory_block.h"
#include "matvek.h"
#include "matvek_precision.h"

namespace kvorn {

namespace {

// Singular values at or below the relative precision 2^-52 count as zero.
using matvek_precision::kEpsilon;
constexpr double kLargest = std::numeric_limits<double>::max();

void RequireArray(const void* array, long long count, const char* name) {
  if (count > 0 && array == nullptr)
    throw std::invalid_argument(std::string("report statistics: FitProblem.") + name + " is missing (expected " +
                                std::to_string(count) + " elements, found no array)");
}

void RequireDimension(std::int32_t value, const char* name) {
  if (value < 0)
    throw std::invalid_argument(std::string("report statistics: FitProblem.") + name +
                                " must not be negative (found " + std::to_string(value) + ")");
}

// The 0.95 quantile of chi-square for the real degrees of freedom x, truncated
// toward zero; NaN when x is not a number (there is no count to truncate).
double ChiTruncated(double x) {
  if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
  if (x <= 0.0) return Chi(0);
  if (x >= 2147483647.0) return Chi(std::numeric_limits<std::int32_t>::max());
  return Chi(static_cast<int>(x));
}

// H+ through the decomposition of H (sv x sv, sv >= 1): H = U diag(w) V^T,
// H+ = V diag(w+) U^T. Also the singular values and right singular vectors of
// H as a second decomposition returns them, each into its own storage.
void DecomposeInformation(std::int32_t sv, const double* h, ReportStatistics& st) {
  const long long k2 = static_cast<long long>(sv) * sv;
  Block<double> u = AllocBlock<double>(k2);
  Block<double> v = AllocBlock<double>(k2);
  Block<double> product = AllocBlock<double>(k2);
  Block<double> w = AllocBlock<double>(sv);

  SVD(sv, sv, h, u.get(), v.get(), w.get(), 1, 1);
  for (std::int32_t i = 0; i < sv; ++i) w[i] = w[i] > kEpsilon ? 1.0 / w[i] : 0.0;
  MultMD(sv, sv, v.get(), w.get(), product.get());
  MultMMt(sv, sv, sv, product.get(), u.get(), v.get());  // H+ over V
  st.pseudo_inverse.assign(v.get(), v.get() + k2);

  // The singular values and vectors for the report go into fresh storage, so
  // that H+ stays as it is for the covariance and correlation blocks.
  Block<double> vectors = AllocBlock<double>(k2);
  Block<double> values = AllocBlock<double>(sv);
  SVD(sv, sv, h, u.get(), vectors.get(), values.get(), 0, 1);
  st.singular_values.assign(values.get(), values.get() + sv);
  st.singular_vectors.assign(vectors.get(), vectors.get() + k2);
}

// Refuses a problem whose dimensions or arrays the statistics cannot read.
void CheckReadable(const FitProblem& problem, bool activity) {
  RequireDimension(problem.s, "s");
  RequireDimension(problem.m, "m");
  RequireDimension(problem.n, "n");
  RequireDimension(problem.l, "l");
  RequireDimension(problem.sv, "sv");
  RequireDimension(problem.svl, "svl");
  const long long nl = static_cast<long long>(problem.n) * problem.l;
  const long long ns = static_cast<long long>(problem.n) * problem.s;
  RequireArray(problem.Resid, nl, "Resid");
  RequireArray(problem.InfoMat, static_cast<long long>(problem.sv) * problem.sv, "InfoMat");
  RequireArray(problem.Conc, ns, "Conc");
  if (activity) RequireArray(problem.MolConc, ns, "MolConc");
}

// Pseudo-inverse, covariance, singular values and vectors (only with refined
// parameters: the decomposition needs at least one column).
void InformationBlocks(const FitProblem& problem, ReportStatistics& st) {
  if (st.sv == 0) return;
  DecomposeInformation(st.sv, problem.InfoMat, st);
  st.covariance.resize(st.pseudo_inverse.size());
  for (std::size_t i = 0; i < st.pseudo_inverse.size(); ++i) st.covariance[i] = problem.CovFactor * st.pseudo_inverse[i];
}

// Means of the displayed residuals per point, per channel and overall, and
// their sum of squares.
void ResidualSummaries(ReportStatistics& st) {
  const std::int32_t n = st.n, l = st.l;
  const double* r = st.residuals.data();
  st.point_mean.assign(n, 0.0);
  st.point_abs_mean.assign(n, 0.0);
  st.channel_mean.assign(l, 0.0);
  st.channel_abs_mean.assign(l, 0.0);
  for (std::int32_t p = 0; p < n; ++p) {
    double sum = 0.0, abs_sum = 0.0;
    for (std::int32_t c = 0; c < l; ++c) {
      sum += r[c + l * p];
      abs_sum += std::fabs(r[c + l * p]);
    }
    st.point_mean[p] = sum / l;
    st.point_abs_mean[p] = abs_sum / l;
  }
  for (std::int32_t c = 0; c < l; ++c) {
    double sum = 0.0, abs_sum = 0.0;
    for (std::int32_t p = 0; p < n; ++p) {
      sum += r[c + l * p];
      abs_sum += std::fabs(r[c + l * p]);
    }
    st.channel_mean[c] = sum / n;
    st.channel_abs_mean[c] = abs_sum / n;
  }
  const long long nl = static_cast<long long>(n) * l;
  const double count = static_cast<double>(nl);
  double total = 0.0, abs_total = 0.0, ssr = 0.0;
  for (long long i = 0; i < nl; ++i) {
    total += r[i];
    abs_total += std::fabs(r[i]);
    ssr += Sqr(r[i]);
  }
  st.general_mean = total / count;
  st.general_abs_mean = abs_total / count;
  st.ssr = ssr;
}

// Extreme residuals: the first cell strictly beyond every earlier one.
void ExtremeResiduals(ReportStatistics& st) {
  const std::int32_t n = st.n, l = st.l;
  const double* r = st.residuals.data();
  double largest = 0.0, smallest = kLargest;
  for (std::int32_t p = 0; p < n; ++p)
    for (std::int32_t c = 0; c < l; ++c) {
      const double a = std::fabs(r[c + l * p]);
      if (a > largest) {
        largest = a;
        st.has_largest = true;
        st.largest_point = p;
        st.largest_channel = c;
      }
      if (a < smallest) {
        smallest = a;
        st.has_smallest = true;
        st.smallest_point = p;
        st.smallest_channel = c;
      }
    }
}

// Variances, the moments about the mean (each term divided by the count
// before it is added) and the robust Pearson chi-square.
void VariancesAndMoments(const FitProblem& problem, const FitOptions& options, ReportStatistics& st) {
  const long long nl = static_cast<long long>(st.n) * st.l;
  const double count = static_cast<double>(nl);
  const double* r = st.residuals.data();
  st.df = static_cast<std::int32_t>(DegreesOfFreedom(FitSize{st.n, st.l, st.sv, problem.svl, problem.W}));
  const double df = st.df;
  st.residual_variance = st.ssr / df;
  st.huber_variance = Sqr(problem.Scale);

  st.mean = st.general_mean;
  for (long long i = 0; i < nl; ++i) {
    const double d = r[i] - st.mean;
    st.m2 += Sqr(d) / count;
    st.m3 += Sqr(d) * d / count;
    st.m4 += Sqr(d) * Sqr(d) / count;
  }
  st.skewness = Sqr(st.m3) / (st.m2 * st.m2 * st.m2);
  st.kurtosis = st.m4 / Sqr(st.m2) - 3.0;

  const double kappa = st.m4 / Sqr(st.m2) - 3.0;
  const double f = 1.0 + kappa * df * 0.5 / count;
  if (options.outlier_percent != 0) {
    st.chi_observed = st.ssr / df * df / f;
    st.dof_is_integer = false;
    st.dof_real = df / f;
    st.chi_theoretical = ChiTruncated(st.dof_real);
  } else {
    st.chi_observed = st.ssr;
    st.dof_is_integer = true;
    st.dof_integer = st.df;
    st.chi_theoretical = Chi(st.df);
  }
}

// Correlation coefficients of the refined parameters from H and H+.
void Correlations(const double* h, ReportStatistics& st) {
  const std::int32_t sv = st.sv;
  const double* hp = st.pseudo_inverse.data();
  st.multiple_correlation.assign(sv, 0.0);
  st.partial_correlation.assign(static_cast<std::size_t>(sv) * sv, 0.0);
  st.total_correlation.assign(static_cast<std::size_t>(sv) * sv, 0.0);
  for (std::int32_t i = 0; i < sv; ++i) {
    st.multiple_correlation[i] = std::sqrt(1.0 - 1.0 / (h[i + sv * i] * hp[i + sv * i]));
    for (std::int32_t j = 0; j <= i; ++j) {
      st.partial_correlation[j + sv * i] = -h[j + sv * i] / std::sqrt(h[j + sv * j] * h[i + sv * i]);
      st.total_correlation[j + sv * i] = hp[j + sv * i] / std::sqrt(hp[j + sv * j] * hp[i + sv * i]);
    }
  }
}

// Dominant species: for each point the species of the m largest distinct
// concentrations; a rank no species reaches keeps species 0.
void DominantSpecies(const FitProblem& problem, ReportStatistics& st) {
  const std::int32_t s = st.s, m = st.m, n = st.n;
  st.ranking.assign(static_cast<std::size_t>(n) * m, 0);
  for (std::int32_t p = 0; p < n; ++p) {
    const double* conc = problem.Conc + static_cast<std::ptrdiff_t>(s) * p;
    double bound = kLargest;
    for (std::int32_t k = 0; k < m; ++k) {
      double best = -kLargest;
      std::int32_t best_species = -1;
      for (std::int32_t j = 0; j < s; ++j)
        if (conc[j] > best && conc[j] < bound) {
          best = conc[j];
          best_species = j;
        }
      if (best_species < 0) break;
      st.ranking[k + static_cast<std::size_t>(m) * p] = best_species;
      bound = best;
    }
  }
}

}  // namespace

ReportStatistics ComputeStatistics(const FitProblem& problem, const FitOptions& options) {
  const bool activity = ActivityApplies(problem.Act, options.method);
  CheckReadable(problem, activity);

  ReportStatistics st;
  st.s = problem.s;
  st.m = problem.m;
  st.n = problem.n;
  st.l = problem.l;
  st.sv = problem.sv;

  // Displayed residuals: the negated engine residuals.
  const long long nl = static_cast<long long>(st.n) * st.l;
  st.residuals.resize(static_cast<std::size_t>(nl));
  for (long long i = 0; i < nl; ++i) st.residuals[i] = -problem.Resid[i];

  InformationBlocks(problem, st);
  ResidualSummaries(st);
  ExtremeResiduals(st);
  VariancesAndMoments(problem, options, st);
  Correlations(problem.InfoMat, st);
  DominantSpecies(problem, st);

  if (activity) {
    const long long ns = static_cast<long long>(st.n) * st.s;
    st.activity_coefficients.resize(static_cast<std::size_t>(ns));
    for (long long i = 0; i < ns; ++i) st.activity_coefficients[i] = problem.Conc[i] / problem.MolConc[i];
  }
  return st;
}

double CrossValidationVariance(const double* held_out, std::int32_t n, std::int32_t l, std::int32_t svl,
                               std::int32_t sv) {
  const long long count = static_cast<long long>(n) * l;
  if (count > 0 && held_out == nullptr)
    throw std::invalid_argument("cross-validation variance: the held-out residuals are missing (expected " +
                                std::to_string(count) + " values)");
  double sum = 0.0;
  for (long long i = 0; i < count; ++i) sum += Sqr(held_out[i]);
  const auto divisor = static_cast<std::int32_t>((static_cast<long long>(n) - svl) * l - sv);
  return sum / divisor;
}

}  // namespace kvorn
