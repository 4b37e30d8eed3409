// The named model of a task file: components and species by name, compiled
// into the arrays the fit reads (V, Beta, UC, VC, BPart, UP, Part, UV,
// Charge, Face) and every model dimension.
//
//   "components": ["M", "L"]  or objects {"name": "H", "free": true} (a
//                 component whose free concentration is given at every point)
//   "species": [{"name": "ML2", "formula": {"M": 1, "L": 2}, "log_beta": 9.0,
//                "refine": true, "spectrum": "fitted", "charge": 2, "face": 1}]
//       log_beta   start value (decimal log of the overall constant); 0 for
//                  a free component
//       refine     default true (false for a free component)
//       spectrum   "fitted" (unknown, refined; the default), "nonnegative"
//                  (fitted, every value held at 0 or above), "zero" (silent),
//                  or given: an array of l values, {"csv": ..., "column": k},
//                  or a file of two columns (channel, value) picked at the
//                  task's channels
//     An entry named like a component describes that component's free
//     species (its spectrum, charge); its formula, if given, is {name: 1}.
//   "constraints": [{"stepwise": "ML2", "from": "ML"}, ...]
//       log β(ML2) = log β(ML) + log K; the refined parameter of ML2 is log K
//                  [{"species": "B", "equals": {"A": 1}, "plus": 0.3}]
//       log β(B) = 0.3 + Σ c·log β(X): B has no parameter of its own
//
// Species order: the free species of the components whose totals are
// given (component order), then those of the components whose free
// concentration is given, then the other species as listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/task_json.h"

namespace kvorn {

struct ComponentList {
  std::vector<std::string> names;  // m, in component order
  std::vector<bool> free;          // m: marked {"free": true}
};

// Reads "components"; problems are added to `problems`.
ComponentList ReadComponents(const nlohmann::json& components, Problems& problems);

struct ModelArrays {
  std::vector<std::string> species;       // s names, in species order
  std::vector<std::vector<double>> V;     // s x m stoichiometry
  std::vector<double> beta;               // s start values (parameters for refined species)
  std::vector<double> bpart;              // s offsets of the refined log constants
  std::vector<int> uc;                    // sv refined species, ascending
  std::vector<std::vector<double>> vc;    // sv x sv
  std::vector<int> up;                    // svl species with fitted intensity factors, ascending
  std::vector<int> uv;                    // su components with given free concentration, ascending
  std::vector<std::vector<double>> part;  // s x l intensity factors (given rows; zeros else)
  std::vector<double> charge;             // s charges, empty when no species gives one
  std::vector<int> face;                  // s class codes, empty when no species gives one
  // s: the species a stepwise constant is built on (its own parameter is
  // log K from there), -1 for every other species.
  std::vector<std::int32_t> stepwise_from;
  std::vector<int> nonneg;                // s: 1 where the fitted spectrum is held at 0 or above ("nonnegative")
};

// The property is the averaged shift of the signals of one component in
// fast exchange ("observed"): species without the component add nothing
// (their shifts are 0, "zero"), the free component's shift is fitted, or 0
// with `delta` (shift changes relative to the free component).
struct ObservedInput {
  std::size_t component = 0;
  bool delta = false;
};

// Compiles "species" and "constraints" over `components`; `free_given`
// (m flags) says whose free concentration is given. `l` is the number of
// channels when known (given spectra must match it; else the first given
// spectrum sets it) and `channels` their axis values (may be empty).
ModelArrays CompileModel(const nlohmann::json& doc, const std::vector<std::string>& components,
                         const std::vector<bool>& free_given, std::optional<long long>& l,
                         const std::vector<double>& channels, const std::filesystem::path& base, Problems& problems,
                         const std::optional<ObservedInput>& observed = std::nullopt);

}  // namespace kvorn
