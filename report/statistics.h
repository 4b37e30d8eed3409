// The statistics of a finished fit that the report shows: covariance and
// correlations of the refined parameters, residual summaries, variances,
// moments, the robust chi-square test, the singular values and vectors of the
// information matrix, the dominant species and the activity coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fit_records.h"

namespace kvorn {

struct ReportStatistics {
  std::int32_t s = 0, m = 0, n = 0, l = 0, sv = 0;

  // Displayed residuals r(p, c) = -Resid(p, c), n x l.
  std::vector<double> residuals;
  // Pseudo-inverse H+ of the information matrix H, sv x sv, unscaled; the
  // covariance matrix is CovFactor * H+ (in decimal-logarithm units).
  std::vector<double> pseudo_inverse;
  std::vector<double> covariance;  // CovFactor * H+, sv x sv

  // Per point (n): mean of r and mean of |r| over the channels.
  std::vector<double> point_mean, point_abs_mean;
  // Per channel (l): mean of r and mean of |r| over the points.
  std::vector<double> channel_mean, channel_abs_mean;
  double general_mean = 0.0, general_abs_mean = 0.0;

  // Cells of the largest and the smallest |r| (point, channel); no largest
  // when every residual is 0, no smallest when none is below the largest double.
  bool has_largest = false, has_smallest = false;
  std::int32_t largest_point = 0, largest_channel = 0;
  std::int32_t smallest_point = 0, smallest_channel = 0;

  double ssr = 0.0;                // sum of r^2
  std::int32_t df = 0;             // (n - svl) * l - sv
  double residual_variance = 0.0;  // ssr / df
  double huber_variance = 0.0;     // Scale^2

  double mean = 0.0, m2 = 0.0, m3 = 0.0, m4 = 0.0;  // mean and central moments of r
  double skewness = 0.0;  // m3^2 / m2^3 (Pearson's beta1)
  double kurtosis = 0.0;  // m4 / m2^2 - 3

  // Robust Pearson chi-square. With Metric 0 the degrees of freedom are the
  // integer df (dof_is_integer); otherwise the real number df / f.
  double chi_observed = 0.0;
  double chi_theoretical = 0.0;
  bool dof_is_integer = true;
  std::int32_t dof_integer = 0;
  double dof_real = 0.0;

  std::vector<double> multiple_correlation;  // sv
  // Lower triangles with the diagonal, stored as full sv x sv matrices
  // (elements above the diagonal are 0 and not shown).
  std::vector<double> partial_correlation;
  std::vector<double> total_correlation;

  // Singular values of H in the order the decomposition returns them, and the
  // right singular vectors: column k of the sv x sv matrix belongs to value k.
  std::vector<double> singular_values;
  std::vector<double> singular_vectors;

  // For each point the species of the m largest concentrations, n x m.
  std::vector<std::int32_t> ranking;
  // Conc / MolConc, n x s; empty unless the fit applied the activity
  // correction (ActivityApplies: Act 1 with the Newton method).
  std::vector<double> activity_coefficients;
};

// Derives the report statistics from a problem as the fit leaves it (the
// client's layout: Resid n x l, Conc and MolConc n x s, InfoMat sv x sv) and
// the options. Reads the problem only. Throws std::invalid_argument when a
// dimension is negative or an array the statistics read is missing.
ReportStatistics ComputeStatistics(const FitProblem& problem, const FitOptions& options);

// The variance of a cross-validation: the sum of the squares of the n x l
// held-out residuals divided by (n - svl) * l - sv (integer divisor, division
// in floating point).
double CrossValidationVariance(const double* held_out, std::int32_t n, std::int32_t l, std::int32_t svl,
                               std::int32_t sv);

}  // namespace kvorn
