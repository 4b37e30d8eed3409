/*
 * Turns the numbers of a fit into printable text. ShownConstants copies the refined parameters
 * into ShownConstant records, choosing between the overall and the stepwise form, and
 * ConstantLines lays those records out with Fixed for logarithms and Magnitude for constants.
 * Printed units are built by UnitOfPower, from a unit text parsed in Pretty or from a species'
 * coefficients. The functions read the results without changing them and keep no state between
 * calls.
 */
#include "report/constant_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/fit_records.h"
#include "report/figures.h"

namespace kvorn {

// Non-finite values are caught first because printf spells them differently ("nan", "inf").
std::string Fixed(double v, int digits) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Inf" : "-Inf");
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

namespace {

// The sign is written apart, so each remaining character is a digit and can index kDigits; -12
// gives ⁻¹².
std::string Superscript(long long value) {
  static const char* const kDigits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
  std::string text = value < 0 ? "⁻" : "";
  for (char d : std::to_string(value < 0 ? -value : value)) text += kDigits[d - '0'];
  return text;
}

// The concentration unit of the task's totals.
std::string ConcentrationUnit(const FitResults&) { return "M"; }

double CoefficientSum(const FitResults& r, std::int32_t j) {
  double sum = 0.0;
  for (std::int32_t a = 0; a < r.m; ++a) sum += r.stoichiometry.at(j, a);
  return sum;
}

// "log β = 4.1929 ± 0.0046, 95 %: 4.1838 to 4.2020".
std::string LogText(const std::string& quantity, double value, double sd, double low, double high) {
  return quantity + " = " + Fixed(value, 4) + " ± " + Fixed(sd, 4) + "   95 %: " + Fixed(low, 4) + " to " +
         Fixed(high, 4);
}

std::string WithUnit(const std::string& text, const std::string& unit) {
  return unit.empty() ? text : text + " " + unit;
}

// The results' unit of K ("M^-2") as it is printed ("M⁻²").
std::string Pretty(const std::string& unit) {
  // A plain "M" or an empty unit has no power to convert and comes back as it is.
  if (unit.rfind("M^", 0) != 0) return unit;
  char* end = nullptr;
  const double power = std::strtod(unit.c_str() + 2, &end);
  // The power must be a number to its last character: "M^-2" becomes M⁻², while "M^2x" stops at
  // the x and is returned unchanged.
  return end != nullptr && *end == '\0' ? UnitOfPower(power) : unit;
}

}  // namespace

std::string UnitOfPower(double power, const std::string& unit) {
  if (power == 0.0) return "";
  if (power == 1.0) return unit;
  // The size limit keeps the cast to long long in range; a fractional power such as 0.5 is written
  // M^(0.5) instead.
  if (power == std::trunc(power) && std::fabs(power) < 1e6) return unit + Superscript(static_cast<long long>(power));
  char text[48];
  std::snprintf(text, sizeof text, "^(%g)", power);
  return unit + text;
}

std::string OverallUnit(const FitResults& r, std::int32_t j) {
  // Coefficients 1 and 2 sum to 3, and the power 1 - 3 = -2 gives M⁻².
  return UnitOfPower(1.0 - CoefficientSum(r, j), ConcentrationUnit(r));
}

std::string Magnitude(double v) {
  if (!std::isfinite(v) || v == 0.0) return Fixed(v, 0);
  // Zero had to return above: its logarithm is minus infinity, which cannot be cast to int.
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  // Values from 0.01 to below 10000 are written plainly with 3 - exponent decimals: 0.5012 has
  // exponent -1 and gets 4, 123.4 has exponent 2 and gets 1.
  if (exponent >= -2 && exponent <= 3) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", std::max(0, 3 - exponent), v);
    return text;
  }
  double mantissa = v / std::pow(10.0, exponent);
  int shown = exponent;
  // 99996 has the mantissa 9.9996, which "%.3f" would print as 10.000; dividing once more and
  // raising the exponent gives 1.000 × 10⁵.
  if (std::fabs(mantissa) >= 9.9995) mantissa /= 10.0, ++shown;  // rounds up to 10.000
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", mantissa);
  return std::string(text) + " × 10" + Superscript(shown);
}

std::vector<ShownConstant> ShownConstants(const FitResults& r) {
  std::vector<ShownConstant> out;
  const TaskLabels& labels = r.labels;
  for (const RefinedResult& c : r.refined) {
    ShownConstant s;
    s.species = c.species;
    s.label = SpeciesLabel(labels, r.stoichiometry.values, r.m, c.species);
    s.log_value = c.log_beta;
    s.sd = c.sd;
    s.low95 = c.low95;
    s.high95 = c.high95;
    s.K = c.K;
    s.K_low95 = c.K_low95;
    s.K_high95 = c.K_high95;
    s.unit = Pretty(c.K_unit);
    const ParameterResult& p = c.parameter;
    // The fields above hold the overall constant. For a stepwise parameter they are overwritten,
    // and the overall constant moves to the overall_ fields. `from` must not be negative, as it
    // selects the species to name.
    if (p.kind == "stepwise" && p.from >= 0) {
      // The parameter first, as refined, then the species' overall constant.
      s.stepwise = true;
      s.quantity = "log K";
      s.from = SpeciesLabel(labels, r.stoichiometry.values, r.m, p.from);
      s.log_value = p.value;
      s.sd = p.sd;
      s.low95 = p.low95;
      s.high95 = p.high95;
      s.K = p.K;
      // The limits are converted from the log interval, so the interval of K is not symmetric
      // about K.
      s.K_low95 = std::pow(10.0, p.low95);
      s.K_high95 = std::pow(10.0, p.high95);
      s.unit = Pretty(p.K_unit);
      s.has_overall = true;
      s.overall_log_beta = c.log_beta;
      s.overall_sd = c.sd;
      s.overall_unit = Pretty(c.K_unit);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string OutcomeLine(const FitResults& r) {
  const RunOutcomeResult& o = r.outcome;
  // The order matters: a failure outranks the rest, and cross-validation and plain evaluation
  // return before `term` is read as a reason for stopping.
  if (o.status == "failed") return "The fit failed: " + o.failure + ".";
  if (r.cross) return "Cross-validation finished: every point was left out once.";
  if (r.sv == 0) return "Evaluated: nothing was refined; the model stands at the given constants.";
  // A negative iteration count drops the phrase altogether.
  const std::string after =
      o.iterations >= 0 ? " after " + std::to_string(o.iterations) + (o.iterations == 1 ? " iteration" : " iterations")
                        : std::string();
  switch (o.term) {
    case kTermGradient: return "Converged" + after + ": the scaled gradient fell below its tolerance (GradTol).";
    case kTermStep: return "Converged" + after + ": the steps became shorter than their tolerance (StepTol).";
    case kTermIterLimit:
      return "Not converged: stopped at the iteration limit (IterMax)" + after +
             "; the constants are where the fit stopped, check them before use.";
    case kTermLineSearch:
      return "Not converged: the line search found no better point above the minimum step (MinStep)" + after +
             "; check the constants before use.";
    default: return "Not converged: no minimisation ran; the constants are the start values.";
  }
}

std::string SigmaInWords(const FitResults& r) {
  // The statistics are optional and must be tested before they are dereferenced.
  if (!r.statistics) return "";
  const FitStatisticsResult& s = *r.statistics;
  return "the standard deviation of a measurement of weight 1, from the residuals: the root of their weighted sum of "
         "squares, " + Magnitude(s.ssr) + ", over the " + std::to_string(s.df) +
         " degrees of freedom, the measurements less the fitted intensity factors and refined constants";
}

std::string ConstantLines(const FitResults& r, const std::string& indent) {
  std::string text;
  for (const ShownConstant& c : ShownConstants(r)) {
    const std::string quantity = c.stepwise ? "stepwise log K (" + c.label + " from " + c.from + ")" : c.quantity;
    text += indent + c.label + " (species " + std::to_string(c.species) + "): " +
            LogText(quantity, c.log_value, c.sd, c.low95, c.high95) + "\n";
    text += indent + "    " + WithUnit("K = " + Magnitude(c.K), c.unit) + "   95 %: " + Magnitude(c.K_low95) + " to " +
            WithUnit(Magnitude(c.K_high95), c.unit) + "\n";
    // Only log β is stored for the overall constant, so β is computed here as its power of ten.
    if (c.has_overall)
      text += indent + "    overall log β = " + Fixed(c.overall_log_beta, 4) + " ± " + Fixed(c.overall_sd, 4) +
              ", β = " + WithUnit(Magnitude(std::pow(10.0, c.overall_log_beta)), c.overall_unit) + "\n";
  }
  return text;
}

}  // namespace kvorn
