// Which refined constants, or combinations of them, the data determine: from
// the singular values and vectors of the information matrix. A direction of
// the parameter space whose singular value is tiny beside the largest, or
// along which the standard deviation exceeds a log unit, is not determined;
// the combinations are written in species names ("log β(ML2) − 2·log β(ML)").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "report/task_labels.h"

namespace kvorn {

struct ParameterCombination {
  std::vector<double> coefficients;      // sv, unit length, over the refined parameters
  std::string text;                      // the combination in species names
  double relative_singular_value = 0.0;  // its singular value over the largest
  double sd = 0.0;                       // standard deviation along it, decimal log units
};

struct Determinability {
  double relative_tolerance = 1e-8;  // singular values at or below this times the largest are not determined
  double sd_limit = 1.0;             // nor are directions with a larger standard deviation (log units; the
                                     // verdict, JudgeVariances, fails a fit at the same limit)
  std::vector<ParameterCombination> undetermined;
  // The determined directions, listed only when some direction is not
  // determined (otherwise every constant is determined on its own).
  std::vector<ParameterCombination> determined;
  // Parameters (indices into UC) that the data do not determine on their
  // own: more than 1 % of their unit vector lies in the undetermined space.
  std::vector<std::int32_t> not_alone;
  std::vector<std::string> names;  // sv parameter names ("log β(ML)")

  bool all_determined() const { return undetermined.empty(); }
  // The verdict as lines of text, one fact a line.
  std::vector<std::string> Lines() const;
};

// From the singular values (sv) and right singular vectors (sv x sv, column k
// for value k) of the information matrix, its variance factor (CovFactor, to
// decimal log units) and the parameter names.
Determinability AnalyseDeterminability(std::span<const double> singular_values, std::span<const double> vectors,
                                       double cov_factor, std::vector<std::string> names);

// The name of species j: the task's own name when given; else a formula from
// its stoichiometric row and the component names ("ML2") when components are
// named; else "species j". V is s x m.
std::string SpeciesName(const TaskLabels& labels, std::span<const double> V, std::int32_t m, std::int32_t j);

// "log β(name)" for each refined parameter t (species UC[t]).
std::vector<std::string> ParameterNames(const TaskLabels& labels, std::span<const double> V, std::int32_t m,
                                        std::span<const std::int32_t> UC);

// A combination written with the names: the coefficients scaled to small
// whole numbers when they are close to them, else to a largest of 1.
std::string CombinationText(std::span<const double> coefficients, const std::vector<std::string>& names);

}  // namespace kvorn
