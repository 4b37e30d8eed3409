// Titration protocols: what the chemist did at the bench, turned into the
// totals of every component at every point (with dilution), the free
// concentrations of components measured by an electrode (pH, pM), and the
// measured spectra, for one or several titrations fitted together.
//
// A titration (one element of the task file's "titrations"):
//   "name":     optional title
//   "cell":     {"volume": V0, "totals": {"H": 1e-4, ...}}  the cell at the start
//               (totals in the task's "concentration_unit", mol/l by default)
//   "titrants": [{"name": ..., "totals": {"G": 0.01, "H": 1e-4}, "added": [...]}]
//               the stocks and the volume of each added at each point
//   "volumes":  "cumulative" (added so far) or "per addition" (added at this
//               point); required with titrants
//   "totals":   {"H": [...], "G": [...]}  totals per point instead of a protocol
//   "pH":       {"component": "H", "values": [...], "offset": 0.0}  (also for
//               pM); without "values" the spectra file's point-label column
//   "spectra":  a matrix of points x channels, inline or {"csv": ..., "axis",
//               "separator", "unit", "from", "to", "every"}
//   "exclude":  indices (0-based) of points of this titration left out
//   "emf", "electrode": the readings of an electrode and the electrode
//               (app/emf_input.h); "spectra" is then optional
// Total of component c at point i (cumulative added volumes a_k(i)):
//   (V0·c0 + Σ_k a_k(i)·stock_k,c) / (V0 + Σ_k a_k(i)), k in stock order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/emf_input.h"
#include "app/task_json.h"
#include "report/task_labels.h"

namespace kvorn {

// Lowest and highest p-value (pH, pM) taken as plausible; values outside
// give a warning.
inline constexpr double kPlausiblePMin = -2.0;
inline constexpr double kPlausiblePMax = 16.0;

struct TitrationData {
  // Points of every titration, in titration order.
  long long n = 0;
  // Channels per point (equal for every titration).
  long long l = 0;
  // n x m: per point the total of each component, or for a component whose
  // free concentration is given (free_given) that free concentration, mol/l.
  std::vector<std::vector<double>> tc;
  // n x l: the measured property (absorbance).
  std::vector<std::vector<double>> prop;
  // m: the component's free concentration comes from a p-value column.
  std::vector<bool> free_given;
  // The channel axis (values and unit), the point axis (pH, added volume)
  // and the titration of each point; names of species and components are
  // left to the model.
  TaskLabels labels;
  // What was detected in the data files, for the user.
  std::vector<std::string> notes;
  // The titrations with emf readings, in titration order (app/emf_input.h).
  // When no titration measured spectra the emf are the property: n is then
  // their points, l 1, prop the readings and emf_alone true.
  std::vector<EmfTitration> emf;
  bool emf_alone = false;
};

// More added than this many times the cell's volume is warned about.
inline constexpr double kPlausibleAddedShare = 5.0;

// Compiles the "titrations" array. `components` are the component names in
// component order; `concentration_unit` takes the totals as written to mol/l
// (1e-6 for µM). Problems are added to `problems` (the result is then
// incomplete); implausible values become warnings: p-values outside
// kPlausiblePMin..kPlausiblePMax, totals above kPlausibleTotalMax mol/l, a
// cell above 1 l, more added than kPlausibleAddedShare cell volumes.
TitrationData CompileTitrations(const nlohmann::json& titrations, const std::vector<std::string>& components,
                                const std::filesystem::path& base, Problems& problems, double concentration_unit = 1.0);

// Total of each component after dilution: cell volume v0 with totals c0,
// stocks[k] (totals per component) added in the cumulative volumes
// added[k]. The exact arithmetic the loader uses, for tests.
std::vector<double> DilutedTotals(double v0, const std::vector<double>& c0,
                                  const std::vector<std::vector<double>>& stocks, const std::vector<double>& added);

}  // namespace kvorn
