#include "report/layout.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/fit_options.h"

namespace kvorn {

namespace {

// Positions are formed in 64 bits; one beyond the 32-bit range is passed on as
// the largest int32, which every target refuses as outside the sheet.
std::int32_t Pos(long long value) {
  return static_cast<std::int32_t>(std::min<long long>(value, std::numeric_limits<std::int32_t>::max()));
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("report: " + what);
}

void RequireSize(std::size_t size, long long expected, const char* name) {
  Require(static_cast<long long>(size) == expected, std::string(name) + " hold " + std::to_string(size) +
                                                        " values, expected " + std::to_string(expected));
}

// Checks that the statistics and the results belong to the same fit, so
// that no loop below reads past an array.
void CheckConsistent(const FitResults& r, const ReportStatistics& st) {
  Require(r.s >= 0 && r.m >= 0 && r.n >= 0 && r.l >= 0 && r.sv >= 0 && r.svl >= 0,
          "a dimension of the results is negative");
  Require(st.s == r.s && st.m == r.m && st.n == r.n && st.l == r.l && st.sv == r.sv,
          "the statistics were computed for other dimensions than the results' (s, m, n, l, sv)");
  const long long s = r.s, m = r.m, n = r.n, l = r.l, k = r.sv;
  RequireSize(r.log_beta.size(), s, "the results' log beta");
  RequireSize(r.refined_species.size(), k, "the results' refined species");
  RequireSize(r.refined.size(), k, "the results' refined constants");
  RequireSize(r.fitted_factor_species.size(), r.svl, "the results' species with fitted factors");
  RequireSize(r.intensity_factors.values.size(), s * l, "the results' intensity factors");
  RequireSize((r.activity ? r.activities : r.concentrations).values.size(), n * s, "the results' concentrations");
  RequireSize(r.covariance.values.size(), k * k, "the results' covariance");
  RequireSize(st.residuals.size(), n * l, "statistics residuals");
  RequireSize(st.point_mean.size(), n, "statistics point means");
  RequireSize(st.point_abs_mean.size(), n, "statistics point mean residuals");
  RequireSize(st.channel_mean.size(), l, "statistics channel means");
  RequireSize(st.channel_abs_mean.size(), l, "statistics channel mean residuals");
  RequireSize(st.multiple_correlation.size(), k, "statistics multiple correlation coefficients");
  RequireSize(st.partial_correlation.size(), k * k, "statistics partial correlation coefficients");
  RequireSize(st.total_correlation.size(), k * k, "statistics total correlation coefficients");
  RequireSize(st.singular_values.size(), k, "statistics singular values");
  RequireSize(st.singular_vectors.size(), k * k, "statistics singular vectors");
  RequireSize(st.ranking.size(), n * m, "statistics ranking");
  for (std::int32_t species : st.ranking)
    Require(species >= 0 && (species < r.s || species == 0),
            "the ranking names species " + std::to_string(species) + ", expected 0.." + std::to_string(s - 1));
  if (r.activity) RequireSize(st.activity_coefficients.size(), n * s, "statistics activity coefficients");
  if (st.has_largest)
    Require(st.largest_point >= 0 && st.largest_point < r.n && st.largest_channel >= 0 && st.largest_channel < r.l,
            "the largest residual lies outside the residuals");
  if (st.has_smallest)
    Require(st.smallest_point >= 0 && st.smallest_point < r.n && st.smallest_channel >= 0 &&
                st.smallest_channel < r.l,
            "the smallest residual lies outside the residuals");
}

bool Listed(const std::vector<std::int32_t>& list, std::int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Kept whole: the report's cells in the fixed order of its layout, block after block, which readers of the layout check against.
void WriteReport(Sheet& sheet, const FitResults& r, const ReportStatistics& st) {
  // The activity blocks follow the engine's decision, not Act alone.
  const bool activity = r.activity;
  CheckConsistent(r, st);
  const std::int32_t s = r.s, n = r.n, l = r.l, k = r.sv;
  const long long S = s, K = k, N = n, L = l;
  const long long T = K + 2 * S + N;

  // Termination message, criterion and the constants.
  if (!r.outcome.termination.empty()) WriteNamedCell(sheet, "A1", r.outcome.termination);
  WriteNamedTitle(sheet, "A2", "Criterion function");
  WriteNamedCell(sheet, "A3", r.outcome.criterion);
  WriteNamedTitle(sheet, "A4", "Logarithms of constants");
  // A refined species shows its parameter (a stepwise one its log K), the
  // others their constants.
  std::int32_t cursor = 0;  // walks the ascending refined species beside the species rows
  for (std::int32_t j = 0; j < s; ++j) {
    const bool refined = cursor < k && r.refined_species[static_cast<std::size_t>(cursor)] == j;
    WriteCell(sheet, Pos(5 + j), 1,
              refined ? r.refined[static_cast<std::size_t>(cursor)].parameter.value : r.log_beta[static_cast<std::size_t>(j)]);
    if (refined) {
      sheet.SetColourIndex(kColourRed);
      ++cursor;
    }
  }

  // Covariance matrix of the refined parameters.
  WriteTitle(sheet, Pos(S + 5), 1, "Matrix of covariations");
  for (std::int32_t i = 0; i < k; ++i)
    for (std::int32_t c = 0; c < k; ++c) WriteCell(sheet, Pos(S + 6 + i), Pos(c + 1), r.covariance.at(i, c));

  // Intensity factors, the fitted rows in red.
  WriteTitle(sheet, Pos(K + S + 6), 1, "Intensity Factors");
  for (std::int32_t j = 0; j < s; ++j) {
    const bool fitted = Listed(r.fitted_factor_species, j);
    for (std::int32_t c = 0; c < l; ++c) {
      WriteCell(sheet, Pos(K + S + 7 + j), Pos(c + 1), r.intensity_factors.at(j, c));
      if (fitted) sheet.SetColourIndex(kColourRed);
    }
  }

  // Weighted discrepancies with their means per point, the extreme cells
  // marked, then the means per channel.
  const long long discrepancies = K + 2 * S + 7;
  WriteTitle(sheet, Pos(discrepancies), 1, "Weighted Discrepancies");
  WriteCell(sheet, Pos(discrepancies), Pos(L + 2), "Residual mean for point");
  WriteCell(sheet, Pos(discrepancies), Pos(L + 3), "Mean residual for point");
  for (std::int32_t p = 0; p < n; ++p) {
    const std::int32_t row = Pos(discrepancies + 1 + p);
    for (std::int32_t c = 0; c < l; ++c) WriteCell(sheet, row, Pos(c + 1), st.residuals[c + L * p]);
    WriteCell(sheet, row, Pos(L + 2), st.point_mean[p]);
    WriteCell(sheet, row, Pos(L + 3), st.point_abs_mean[p]);
  }
  if (st.has_smallest)
    MarkCell(sheet, Pos(discrepancies + 1 + st.smallest_point), st.smallest_channel + 1, kColourBlue);
  if (st.has_largest)
    MarkCell(sheet, Pos(discrepancies + 1 + st.largest_point), st.largest_channel + 1, kColourMagenta);
  for (std::int32_t c = 0; c < l; ++c) WriteCell(sheet, Pos(T + 9), Pos(c + 1), st.channel_mean[c]);
  WriteCell(sheet, Pos(T + 9), Pos(L + 2), st.general_mean);
  WriteCell(sheet, Pos(T + 9), Pos(L + 4), "General residual mean for channel");
  for (std::int32_t c = 0; c < l; ++c) WriteCell(sheet, Pos(T + 10), Pos(c + 1), st.channel_abs_mean[c]);
  WriteCell(sheet, Pos(T + 10), Pos(L + 3), st.general_abs_mean);
  WriteCell(sheet, Pos(T + 10), Pos(L + 4), "General mean residual for channel");

  // Variances, moments and the chi-square test.
  WriteTitle(sheet, Pos(T + 11), 1, "Residual/Huber Variance");
  WriteCell(sheet, Pos(T + 12), 1, st.residual_variance);
  WriteCell(sheet, Pos(T + 12), 2, st.huber_variance);
  WriteTitle(sheet, Pos(T + 13), 1, "Skewness");
  WriteCell(sheet, Pos(T + 14), 1, st.skewness);
  WriteTitle(sheet, Pos(T + 15), 1, "Kurtosis");
  WriteCell(sheet, Pos(T + 16), 1, st.kurtosis);
  WriteTitle(sheet, Pos(T + 17), 1, "Robust Person's Chi-square observed");
  WriteCell(sheet, Pos(T + 18), 1, st.chi_observed);
  WriteTitle(sheet, Pos(T + 19), 1, "Robust Person's Chi-square theoretical");
  WriteCell(sheet, Pos(T + 20), 1, st.chi_theoretical);
  WriteTitle(sheet, Pos(T + 21), 1, "Degrees of Freedom");
  if (r.metric == 0)
    WriteCell(sheet, Pos(T + 22), 1, st.dof_integer);
  else
    WriteCell(sheet, Pos(T + 22), 1, st.dof_real);

  // Correlation coefficients (lower triangles with the diagonal).
  WriteTitle(sheet, Pos(T + 23), 1, "Multiple Correlation Coefficients");
  for (std::int32_t i = 0; i < k; ++i) WriteCell(sheet, Pos(T + 24 + i), 1, st.multiple_correlation[i]);
  WriteTitle(sheet, Pos(T + K + 24), 1, "Partial Correlation Coefficients");
  for (std::int32_t i = 0; i < k; ++i)
    for (std::int32_t c = 0; c <= i; ++c)
      WriteCell(sheet, Pos(T + K + 25 + i), Pos(c + 1), st.partial_correlation[c + K * i]);
  WriteTitle(sheet, Pos(T + 2 * K + 25), 1, "Total Correlation Coefficients");
  for (std::int32_t i = 0; i < k; ++i)
    for (std::int32_t c = 0; c <= i; ++c)
      WriteCell(sheet, Pos(T + 2 * K + 26 + i), Pos(c + 1), st.total_correlation[c + K * i]);

  // Singular values and vectors of the information matrix.
  WriteTitle(sheet, Pos(T + 3 * K + 26), 1, "Singular values of Jacoby matrix");
  for (std::int32_t i = 0; i < k; ++i) WriteCell(sheet, Pos(T + 3 * K + 27 + i), 1, st.singular_values[i]);
  WriteTitle(sheet, Pos(T + 4 * K + 27), 1, "Eigenvectors of Jacoby matrix");
  for (std::int32_t i = 0; i < k; ++i)
    for (std::int32_t c = 0; c < k; ++c)
      WriteCell(sheet, Pos(T + 4 * K + 28 + i), Pos(c + 1), st.singular_vectors[c + K * i]);

  // Concentrations (or activities), the dominant species of each point in blue.
  const long long concentrations = T + 5 * K + 28;
  WriteTitle(sheet, Pos(concentrations), 1, activity ? "Activities" : "Equlibrium concentrations, mol/l");
  const ResultMatrix& shown = activity ? r.activities : r.concentrations;
  for (std::int32_t p = 0; p < n; ++p)
    for (std::int32_t j = 0; j < s; ++j) WriteCell(sheet, Pos(concentrations + 1 + p), Pos(j + 1), shown.at(p, j));
  for (std::int32_t p = 0; p < n; ++p)
    for (std::int32_t a = 0; a < r.m; ++a)
      MarkCell(sheet, Pos(concentrations + 1 + p), Pos(st.ranking[a + static_cast<long long>(r.m) * p] + 1LL),
               kColourBlue);

  if (activity) {
    const long long coefficients = concentrations + N + 1;
    WriteTitle(sheet, Pos(coefficients), 1, "Activity coefficients");
    for (std::int32_t p = 0; p < n; ++p)
      for (std::int32_t j = 0; j < s; ++j)
        WriteCell(sheet, Pos(coefficients + 1 + p), Pos(j + 1), st.activity_coefficients[j + S * p]);
  }
}

void WriteFitVerdict(Sheet& sheet, const FitResults& results) {
  const RunOutcomeResult& o = results.outcome;
  if (o.status != "failed") return;
  std::string text = "The fit failed: " + o.failure + ".";
  if (!o.termination.empty()) text += " " + o.termination;
  WriteNamedCell(sheet, "A1", text);
}

void WriteCrossValidationTitle(Sheet& sheet) { WriteTitle(sheet, 1, 1, "Cross-validation"); }

void WriteCrossValidationRow(Sheet& sheet, std::int32_t point, std::span<const double> residuals,
                             std::span<const double> refined) {
  Require(point >= 0, "cross-validation point " + std::to_string(point) + " is negative");
  const std::int32_t row = Pos(point + 2LL);
  const long long l = static_cast<long long>(residuals.size());
  for (long long c = 0; c < l; ++c) WriteCell(sheet, row, Pos(c + 1), residuals[c]);
  for (long long k = 0; k < static_cast<long long>(refined.size()); ++k)
    WriteCell(sheet, row, Pos(l + k + 2), refined[k]);
}

void WriteCrossValidationVariance(Sheet& sheet, std::int32_t n, double variance) {
  Require(n >= 0, "cross-validation point count " + std::to_string(n) + " is negative");
  WriteCell(sheet, Pos(n + 2LL), 1, "Variance");
  WriteCell(sheet, Pos(n + 3LL), 1, variance);
}

}  // namespace kvorn
