// The answer of a fit in a chemist's words, shared by the summary on stdout,
// the workbook's Summary sheet and the batch table: the outcome in one line,
// each refined constant by its species as log β ± sd and as K with its unit
// and 95 % interval, and how σ was obtained.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/fit_results.h"

namespace kvorn {

// One refined parameter as it is shown.
struct ShownConstant {
  std::int32_t species = 0;  // the species the parameter belongs to (0-based)
  std::string label;         // its name, or its formula from the component names
  // What the parameter is: "log β" (the overall constant of the species) or,
  // for a parameter the task builds the species' constant from, "log K"
  // (stepwise: the species' constant is that of `from` plus this one).
  std::string quantity = "log β";
  bool stepwise = false;
  std::string from;          // stepwise: the species it is built on
  double log_value = 0.0, sd = 0.0;      // the parameter and its standard deviation
  double low95 = 0.0, high95 = 0.0;      // 95 % interval of the parameter
  double K = 0.0, K_low95 = 0.0, K_high95 = 0.0;  // 10^ of the three
  std::string unit;          // unit of K: "M⁻¹", "M⁻²", "M", "" (none)
  // Stepwise: the species' overall constant, log β ± sd with its unit.
  bool has_overall = false;
  double overall_log_beta = 0.0, overall_sd = 0.0;
  std::string overall_unit;
};

// `v` with `digits` decimals ("%.*f"); "NaN", "Inf" or "-Inf" when it is not finite.
std::string Fixed(double v, int digits);

// The refined parameters of a single fit, in the order of the fit.
std::vector<ShownConstant> ShownConstants(const FitResults& results);

// The unit of a constant whose concentrations carry `power` (sum of the
// product's coefficients minus those of the reactants): M⁻¹ for -1, M for 1,
// an empty text for 0; `unit` is the concentration unit ("M").
std::string UnitOfPower(double power, const std::string& unit = "M");

// The unit of the overall constant of species `j`: its concentration unit
// to the power 1 - (sum of its coefficients).
std::string OverallUnit(const FitResults& results, std::int32_t j);

// A positive magnitude with four significant digits, as a chemist writes it:
// "1.559 × 10⁴", "0.5012", "NaN".
std::string Magnitude(double value);

// The outcome in one line: "Converged after 7 iterations: the scaled
// gradient fell below its tolerance (GradTol).", "Not converged: ...",
// "The fit failed: ...", ending with a full stop.
std::string OutcomeLine(const FitResults& results);

// How σ was obtained, in words.
std::string SigmaInWords(const FitResults& results);

// Each refined constant on one or more lines for the terminal: log β ± sd
// with its 95 % interval, K with its unit and interval, and for a stepwise
// parameter the overall constant too. Each line starts with `indent`.
std::string ConstantLines(const FitResults& results, const std::string& indent = "  ");

}  // namespace kvorn
