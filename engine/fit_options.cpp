#include "engine/fit_options.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kvorn {

std::string NumberText(double v, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*g", digits, v);
  return text;
}

namespace {

std::string Number(double v) { return NumberText(v, 6); }

[[noreturn]] void Refuse(const std::string& what) { throw std::invalid_argument(what); }

void RequireFinite(const char* name, double value, const char* meaning) {
  if (!std::isfinite(value)) Refuse(std::string(name) + " (" + meaning + ") is " + Number(value) + "; expected a finite number");
}

void RequireAtLeast(const char* name, double value, const char* meaning) {
  RequireFinite(name, value, meaning);
  if (!(value >= 0.0)) Refuse(std::string(name) + " (" + meaning + ") is " + Number(value) + "; expected 0 or more");
}

}  // namespace

long long DegreesOfFreedom(std::int32_t n, std::int32_t l, std::int32_t sv, std::int32_t svl, const double* W,
                           std::ptrdiff_t point, std::ptrdiff_t channel) {
  if (W == nullptr) return (static_cast<long long>(n) - svl) * l - sv;
  long long dof = -static_cast<long long>(sv);
  for (std::int32_t c = 0; c < l; ++c) {
    long long weighted = 0;
    for (std::int32_t i = 0; i < n; ++i)
      if (W[i * point + c * channel] > 0.0) ++weighted;
    if (weighted > svl) dof += weighted - svl;
  }
  return dof;
}

long long DegreesOfFreedom(const FitSize& size) {
  return DegreesOfFreedom(size.n, size.l, size.sv, size.svl, size.W, size.l, 1);
}

void CheckFitOptions(const FitOptions& o, const FitSize& size, std::span<const double> beta,
                     std::span<const double> bpart) {
  if (o.outlier_percent < 0 || o.outlier_percent > 100)
    Refuse("Metric (the percent of outliers the robust criterion allows) is " + std::to_string(o.outlier_percent) +
           "; expected an integer from 0 to 100");
  if (o.IterMax < 0)
    Refuse("IterMax (the largest number of iterations) is " + std::to_string(o.IterMax) + "; expected 0 or more");
  RequireFinite("MaxStep", o.MaxStep, "the largest step of the log constants");
  if (!(o.MaxStep > 0.0))
    Refuse("MaxStep (the largest step of the log constants) is " + Number(o.MaxStep) +
           "; expected a number greater than 0 (with 0 the constants never move)");
  RequireAtLeast("MinStep", o.MinStep, "the smallest step length of the line search");
  RequireAtLeast("GradTol", o.GradTol, "the gradient tolerance of the stopping test");
  RequireAtLeast("StepTol", o.StepTol, "the step tolerance of the stopping test");
  RequireAtLeast("TypeX", o.TypeX, "the typical magnitude of a log constant");
  RequireAtLeast("TypeF", o.TypeF, "the typical magnitude of the criterion");
  RequireFinite("Alpha", o.Alpha, "the sufficient-decrease constant of the line search");

  const long long dof = DegreesOfFreedom(size);
  const long long all = DegreesOfFreedom(FitSize{size.n, size.l, size.sv, size.svl});
  if (all <= 0 && size.sv > 0)
    Refuse("the degrees of freedom (n - svl) * l - sv = (" + std::to_string(size.n) + " - " +
           std::to_string(size.svl) + ") * " + std::to_string(size.l) + " - " + std::to_string(size.sv) + " are " +
           std::to_string(all) +
           "; expected more than 0: the fit needs more measurements than refined constants and fitted intensity "
           "factors");
  if (dof <= 0 && size.sv > 0)
    Refuse("the measurements with a weight greater than 0 leave " + std::to_string(dof) +
           " degrees of freedom (in each channel its weighted points less the " + std::to_string(size.svl) +
           " fitted intensity factor(s), less the " + std::to_string(size.sv) +
           " refined constant(s)); expected more than 0: with fewer weighted measurements than unknowns the data "
           "cannot determine the constants (a weight of 0 drops a measurement)");

  for (std::size_t j = 0; j < beta.size(); ++j)
    if (!std::isfinite(beta[j]))
      Refuse("Beta[" + std::to_string(j) + "] (the start log constant of species " + std::to_string(j) + ") is " +
             Number(beta[j]) + "; expected a finite number");
  for (std::size_t j = 0; j < bpart.size(); ++j)
    if (!std::isfinite(bpart[j]))
      Refuse("BPart[" + std::to_string(j) + "] (the offset of the log constant of species " + std::to_string(j) +
             ") is " + Number(bpart[j]) + "; expected a finite number");
}

void CheckConcentrations(std::int32_t n, std::int32_t m, const double* TC, std::span<const std::int32_t> UV) {
  CheckConcentrations(n, m, TC, UV, {});
}

std::string ComponentText(const ModelNames& names, std::int32_t c) {
  const auto k = static_cast<std::size_t>(c);
  if (c >= 0 && k < names.components.size() && !names.components[k].empty()) return "component " + names.components[k];
  return "component " + std::to_string(c) + " (column " + std::to_string(c) + " of TC)";
}

std::string SpeciesText(const ModelNames& names, std::int32_t j) {
  const auto k = static_cast<std::size_t>(j);
  if (j >= 0 && k < names.species.size() && !names.species[k].empty())
    return names.species[k] + " (species " + std::to_string(j) + ")";
  return "species " + std::to_string(j);
}

void CheckConcentrations(std::int32_t n, std::int32_t m, const double* TC, std::span<const std::int32_t> UV,
                         std::span<const double> V, const ModelNames& names) {
  const std::size_t s = m > 0 ? V.size() / static_cast<std::size_t>(m) : 0;
  for (std::int32_t c = 0; c < m; ++c) {
    bool free = false;
    for (const std::int32_t u : UV) free = free || u == c;
    // A component that some species holds with a negative coefficient (the
    // proton in OH-, {H: -1}) may have a negative total: base added beyond
    // the protons the cell held.
    bool signed_total = false;
    for (std::size_t j = 0; j < s; ++j) signed_total = signed_total || V[j * static_cast<std::size_t>(m) + static_cast<std::size_t>(c)] < 0.0;
    bool present = free || signed_total;
    for (std::int32_t r = 0; r < n; ++r) {
      const double v = TC[static_cast<std::size_t>(r) * static_cast<std::size_t>(m) + static_cast<std::size_t>(c)];
      const std::string where = "TC(" + std::to_string(r) + ", " + std::to_string(c) + ") is " + Number(v);
      if (free && (!(v > 0.0) || !std::isfinite(v)))
        Refuse(where + "; " + ComponentText(names, c) +
               " is listed in UV, so this is its free concentration: expected a finite value greater than 0");
      if (!free && signed_total && !std::isfinite(v))
        Refuse(where + "; this is the total concentration of " + ComponentText(names, c) + " at point " +
               std::to_string(r) + ": expected a finite value");
      if (!free && !signed_total && (!(v >= 0.0) || !std::isfinite(v)))
        Refuse(where + "; this is the total concentration of " + ComponentText(names, c) + " at point " +
               std::to_string(r) + ": expected a finite value of 0 or more");
      present = present || v > 0.0;
    }
    if (!present)
      Refuse("the total concentration of " + ComponentText(names, c) +
             " is 0 at every point; expected a total greater than 0 at one point at least: no species "
             "containing the component can form, so no constant of such a species can be fitted");
  }
}

void RequireSomeWeight(std::int32_t n, std::int32_t l, const double* W) {
  const std::size_t N = static_cast<std::size_t>(n) * static_cast<std::size_t>(l);
  for (std::size_t e = 0; e < N; ++e)
    if (W[e] > 0.0) return;
  Refuse("every weight in W is 0; expected at least one measurement with a weight greater than 0 (a weight of 0 "
         "drops a measurement)");
}

}  // namespace kvorn
