/*
 * Splits the directions of the parameter space into those the data determine and those they do
 * not, and words the result. AnalyseDeterminability judges each singular vector by its relative
 * singular value and standard deviation, has CombinationText write it in parameter names, and
 * collects the parameters that lean on undetermined directions. Determinability::Lines then turns
 * the stored lists into sentences. The names come from the caller, who can build them with
 * ParameterNames and SpeciesName.
 */
#include "report/determinability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvorn {
namespace {

// Negative values become 0 instead of wrapping round to a huge unsigned number.
std::size_t Z(long long v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

std::string Number(double v, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

std::string SpeciesName(const TaskLabels& labels, std::span<const double> V, std::int32_t m, std::int32_t j) {
  if (Z(j) < labels.species.size() && !labels.species[Z(j)].empty()) return labels.species[Z(j)];
  // The formula needs one name for each of the m components and a complete row j in V; otherwise
  // the numbered name is used.
  if (labels.components.size() == Z(m) && m > 0 && Z(j + 1) * Z(m) <= V.size()) {
    std::string formula;
    for (std::int32_t c = 0; c < m; ++c) {
      const double v = V[Z(j) * Z(m) + Z(c)];
      // Absent components are left out and a coefficient of 1 is not written: the row 1, 2 over M
      // and L gives "ML2". A row of zeros leaves the formula empty and falls through to the
      // number.
      if (v == 0.0) continue;
      formula += labels.components[Z(c)];
      if (v != 1.0) formula += std::round(v) == v ? std::to_string(static_cast<long long>(v)) : Number(v, "%g");
    }
    if (!formula.empty()) return formula;
  }
  return "species " + std::to_string(j);
}

std::vector<std::string> ParameterNames(const TaskLabels& labels, std::span<const double> V, std::int32_t m,
                                        std::span<const std::int32_t> UC) {
  std::vector<std::string> names;
  for (std::int32_t j : UC) names.push_back("log β(" + SpeciesName(labels, V, m, j) + ")");
  return names;
}

std::string CombinationText(std::span<const double> c, const std::vector<std::string>& names) {
  double largest = 0.0;
  for (double v : c) largest = std::max(largest, std::fabs(v));
  if (!(largest > 0.0)) return "0";
  std::vector<std::size_t> terms;
  // Terms below 5 % of the largest are dropped. The largest itself qualifies, so `terms` has at
  // least one entry when front() is read.
  double smallest = largest;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (std::fabs(c[i]) >= 0.05 * largest) {
      terms.push_back(i);
      smallest = std::min(smallest, std::fabs(c[i]));
    }
  // Whole numbers up to 9 when the ratios are close to them.
  double scale = 1.0 / smallest;
  // Coefficients 0.447 and -0.894 scale to 1 and 2 and are written as whole numbers. For 0.6 and
  // 0.8 the ratio 1.33 is too far from whole, so the largest is scaled to 1, giving 0.75 and 1.
  bool whole = true;
  for (std::size_t i : terms) {
    const double v = std::fabs(c[i]) * scale;
    if (v > 9.5 || std::fabs(v - std::round(v)) > 0.05) whole = false;
  }
  if (!whole) scale = 1.0 / largest;
  // A direction and its opposite mean the same, so the sign is chosen to make the first term
  // positive.
  const double sign = c[terms.front()] < 0.0 ? -1.0 : 1.0;
  std::string text;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const std::size_t i = terms[k];
    const double v = sign * c[i] * scale;
    const double size = whole ? std::round(std::fabs(v)) : std::fabs(v);
    if (k == 0)
      text += v < 0.0 ? "−" : "";
    else
      text += v < 0.0 ? " − " : " + ";
    if (whole ? size != 1.0 : std::fabs(size - 1.0) > 0.005) text += Number(size, whole ? "%.0f" : "%.2f") + "·";
    text += i < names.size() ? names[i] : "parameter " + std::to_string(i);
  }
  return text;
}

Determinability AnalyseDeterminability(std::span<const double> w, std::span<const double> vectors, double cov_factor,
                                       std::vector<std::string> names) {
  Determinability d;
  d.names = std::move(names);
  const std::size_t sv = w.size();
  if (sv == 0 || vectors.size() < sv * sv) return d;
  double largest = 0.0;
  for (double v : w)
    if (std::isfinite(v)) largest = std::max(largest, v);
  // Order the directions from the worst determined to the best.
  std::vector<std::size_t> order(sv);
  for (std::size_t k = 0; k < sv; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return w[a] < w[b]; });
  // For each parameter, the squared length of the part of its unit vector that lies in the
  // undetermined directions.
  std::vector<double> in_null(sv, 0.0);
  for (std::size_t k : order) {
    ParameterCombination combination;
    combination.coefficients.resize(sv);
    // Direction k is a column of the row-major matrix, hence the stride of sv.
    for (std::size_t t = 0; t < sv; ++t) combination.coefficients[t] = vectors[t * sv + k];
    combination.relative_singular_value = largest > 0.0 ? w[k] / largest : 0.0;
    // A variance factor of 0.0001 and a singular value of 0.01 give a standard deviation of 0.1; a
    // value of zero or less leaves the direction unbounded.
    combination.sd = w[k] > 0.0 ? std::sqrt(cov_factor / w[k]) : INFINITY;
    combination.text = CombinationText(combination.coefficients, d.names);
    // Both tests are written negated so that NaN counts as not determined.
    const bool bad = !(combination.relative_singular_value > d.relative_tolerance) || !(combination.sd <= d.sd_limit);
    if (bad) {
      // This must come before the move below, which empties the coefficients.
      for (std::size_t t = 0; t < sv; ++t) in_null[t] += combination.coefficients[t] * combination.coefficients[t];
      d.undetermined.push_back(std::move(combination));
    } else {
      d.determined.push_back(std::move(combination));
    }
  }
  if (d.undetermined.empty()) d.determined.clear();
  for (std::size_t t = 0; t < sv; ++t)
    if (in_null[t] > 0.01) d.not_alone.push_back(static_cast<std::int32_t>(t));
  return d;
}

std::vector<std::string> Determinability::Lines() const {
  std::vector<std::string> lines;
  if (undetermined.empty()) {
    if (!names.empty()) lines.push_back("Every refined constant is determined by the data.");
    return lines;
  }
  for (const ParameterCombination& c : undetermined) {
    // The singular value is named first when both limits are broken, in the same order as the
    // tests in AnalyseDeterminability.
    std::string why = !(c.relative_singular_value > relative_tolerance)
                          ? "relative singular value " + Number(c.relative_singular_value, "%.2g")
                          : "standard deviation " + Number(c.sd, "%.3g") + " log units";
    lines.push_back(c.text + " is not determined (" + why + ")");
  }
  for (const ParameterCombination& c : determined)
    lines.push_back(c.text + " is determined (standard deviation " + Number(c.sd, "%.3g") + ")");
  for (std::int32_t t : not_alone) {
    if (Z(t) >= names.size()) continue;
    // A parameter that forms an undetermined combination by itself already has its line, so it is
    // not listed twice.
    const bool said = std::any_of(undetermined.begin(), undetermined.end(),
                                  [&](const ParameterCombination& c) { return c.text == names[Z(t)]; });
    if (!said) lines.push_back(names[Z(t)] + " alone is not determined");
  }
  return lines;
}

}  // namespace kvorn
