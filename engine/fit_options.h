// The settings of a fit in one place: the defaults of the options, the
// checks that refuse settings which make a fit meaningless (the method and
// the activity rule: engine/fit_method.h). Run's validation, the command
// line (through Run) and the fit preparation all call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/fit_method.h"
#include "engine/fit_records.h"

namespace kvorn {

// The defaults of the options, as a new task object holds them.
constexpr FitOptions DefaultFitOptions() {
  FitOptions o{};
  o.IterMax = 10;
  o.outlier_percent = 0;
  o.method = FitMethod::Newton;
  o.GradTol = 5e-6;
  o.MinStep = 1e-7;
  o.MaxStep = 1.0;
  o.TypeX = 10.0;
  o.TypeF = 0.0001;
  o.StepTol = 1e-6;
  o.Alpha = 0.0001;
  return o;
}

// A number for a message, with `digits` significant digits ("%g").
std::string NumberText(double v, int digits);

// The dimensions of a fit that the options are checked against.
struct FitSize {
  std::int32_t n = 0;    // points
  std::int32_t l = 0;    // channels
  std::int32_t sv = 0;   // refined parameters
  std::int32_t svl = 0;  // species with fitted intensity factors
  // n x l weights (point rows, the client's layout) or null: then every
  // measurement carries weight.
  const double* W = nullptr;
};

// Degrees of freedom of a fit counted over the measurements that carry
// weight (in 64 bits): in each channel its points of weight greater than 0
// less the fitted intensity factors (a channel with fewer such points than
// factors gives none), summed, less the refined constants. With every weight
// greater than 0 (or W null): (n - svl) * l - sv. W[i * point + c * channel]
// is the weight (or any power of it) of point i in channel c.
long long DegreesOfFreedom(const FitSize& size);
long long DegreesOfFreedom(std::int32_t n, std::int32_t l, std::int32_t sv, std::int32_t svl, const double* W,
                           std::ptrdiff_t point, std::ptrdiff_t channel);

// Refuses options and start values that make a fit meaningless, with
// std::invalid_argument naming the option, the range expected and the value
// found: Metric in [0, 100]; MaxStep > 0; MinStep, GradTol, StepTol, TypeX,
// TypeF >= 0; IterMax >= 0; every real option (Alpha too) finite; degrees of
// freedom (n - svl) l - sv > 0 when constants are refined (sv > 0); every start log constant (beta, s values)
// and offset (bpart, s values or empty) finite.
void CheckFitOptions(const FitOptions& options, const FitSize& size, std::span<const double> beta,
                     std::span<const double> bpart);

// The names a task gives its model, for messages: empty spans (an unnamed
// task, or a name not given) make the messages use indices.
struct ModelNames {
  std::span<const std::string> components;  // m names, in component order
  std::span<const std::string> species;     // s names, in species order
};

// "component G" for a named task, "component 2 (column 2 of TC)" otherwise.
std::string ComponentText(const ModelNames& names, std::int32_t c);
// "HG2 (species 3)" for a named task, "species 3" otherwise.
std::string SpeciesText(const ModelNames& names, std::int32_t j);

// Refuses total concentrations that are negative or not finite (n x m TC;
// the components of UV, whose free concentrations are given instead, must be
// finite and greater than 0), with std::invalid_argument naming the element.
// A component with a given total must have a total greater than 0 at one
// point at least.
void CheckConcentrations(std::int32_t n, std::int32_t m, const double* TC, std::span<const std::int32_t> UV);
// The same with the stoichiometry V (s x m, s = V.size() / m): a component
// that some species holds with a negative coefficient (the proton of OH-)
// may have a negative (finite) total, and is not required to be present.
// The components and species are named in the messages when `names` gives them.
void CheckConcentrations(std::int32_t n, std::int32_t m, const double* TC, std::span<const std::int32_t> UV,
                         std::span<const double> V, const ModelNames& names = {});

// Refuses weights (n x l) that are all 0, with std::invalid_argument.
void RequireSomeWeight(std::int32_t n, std::int32_t l, const double* W);

}  // namespace kvorn
