// Potentiometric titrations in a task file: the emf readings of a titration,
// its electrode, and the task-wide keys of the emf fit.
//
// In a titration (beside "cell", "titrants", "volumes" or "totals"):
//   "emf":       the readings, one per point: an array, {"csv": ..., "column": k},
//                or {"values": ..., "unit": "mV" | "V"} (default mV)
//   "electrode": {"component": "H", "E0": 400.1, "slope": 59.16, "refine_E0": true,
//                 "j_H": 0, "j_OH": 0}
//       component  the component whose free concentration the electrode reads
//                  (a component with a given total; its total may be negative)
//       E0         the standard potential (the start value when refined)
//       slope      emf per decade; default RT ln10 / F at "temperature"
//       refine_E0  default true: E0 fitted from this titration's readings
//       j_H, j_OH  junction terms times [X] and [OH] (emf per mol/l); j_OH needs
//                  a hydroxide species ({X: -1}, e.g. from "pKw")
// Task-wide:
//   "pKw": 13.78       adds the species "OH" = {"H": -1} with log beta -pKw
//   "temperature": 25  degrees Celsius, for the default slope
//   "sigma_E": 0.1     standard deviation of a reading (emf unit), default 1 mV (0.001 in V)
//   "sigma_v": 0.002   standard deviation of a delivered volume, default 0
// The weight of a reading is 1 / (sigma_E^2 + (dE/dv)^2 sigma_v^2).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/task_json.h"
#include "engine/emf_block.h"
#include "report/emf_results.h"

namespace kvorn {

// The readings of one titration as read, before the model is known.
struct EmfTitration {
  int titration = 0;                       // index in "titrations"
  std::string name;                        // the titration's name (may be empty)
  std::string where;                       // "key \"titrations\"[k]", for messages
  std::vector<double> E;                   // readings, the excluded points left out
  std::vector<std::vector<double>> tc;     // points x m: totals (mol/l)
  std::vector<std::vector<double>> dtdv;   // points x m: d total / d delivered volume (zeros without a protocol)
  std::vector<double> volume;              // delivered volume of each point (empty without a protocol)
  std::string unit = "mV";                 // unit of the readings
  std::string volume_unit;                 // "volume_unit" of the titration (may be empty)
  nlohmann::json electrode;                // the "electrode" object as written
};

// Which components of a titration may have negative totals: "*" (any; the
// checks against the model decide) for a titration with emf readings, else
// none (empty).
std::string ElectrodeComponent(const nlohmann::json& t);

// d T_c / d v at every point of a protocol: along the mixture of stocks of
// the point's addition (the next one for a point without), (stock - T) / V.
std::vector<std::vector<double>> TotalSlopes(double v0, const std::vector<std::vector<double>>& stocks,
                                             const std::vector<std::vector<double>>& added,
                                             const std::vector<std::vector<double>>& totals);

// Reads "emf" and "electrode" of titration `t`.
EmfTitration ReadEmfReadings(const nlohmann::json& t, const std::filesystem::path& base, const std::string& where);

// The points of the titration into the readings, the excluded ones left out.
void FinishEmfTitration(EmfTitration& e, const std::vector<std::vector<double>>& tc,
                        const std::vector<std::vector<double>>& slopes, const std::vector<double>& single_added,
                        const std::vector<std::size_t>& excluded, const std::string& name);

struct TitrationData;
// No titration measured spectra: the emf become the property (n points, one channel).
void EmfAsProperty(TitrationData& d);

// The emf data of the task from the titrations and the compiled model
// (species order: free species of the components with given totals first,
// in component order). Problems name the key.
EmfTask CompileEmf(const TitrationData& d, const nlohmann::json& doc, const std::vector<std::string>& components,
                   const std::vector<bool>& free_given, const std::vector<std::vector<double>>& V, Problems& problems);

// The default slope RT ln10 / F in mV at `celsius`.
double NernstSlope(double celsius);

}  // namespace kvorn
