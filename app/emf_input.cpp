/*
 * Turns the emf part of a task's JSON into the flat arrays of an EmfTask. It works in two stages,
 * because an electrode can only be checked once the components and species are known.
 * ReadEmfReadings takes the readings and keeps the electrode object unparsed, then
 * FinishEmfTitration pairs the readings with totals, slopes and volumes and drops the excluded
 * points. CompileEmf later resolves each electrode against the components and V and appends the
 * points of each titration that passes. EmfAsProperty copies finished points into the property
 * data and sets the flag that CompileEmf reads, so it has to run between the two.
 */
#include "app/emf_input.h"

#include <algorithm>
#include <cmath>

#include "app/titration.h"

namespace kvorn {
namespace {

using nlohmann::json;

// The physical constants of the default slope (CODATA 2018, exact).
constexpr double kGas = 8.314462618;        // J / (mol K)
constexpr double kFaraday = 96485.33212;    // C / mol
constexpr double kZeroCelsius = 273.15;     // K

// Only an absent key takes the fallback; a key written as null is present and goes to
// RequireNumber.
double OptionalNumber(const json& j, const char* key, double fallback, const std::string& where) {
  if (!j.contains(key)) return fallback;
  return RequireNumber(j[key], where + " " + Quoted(key));
}

// The species whose formula is {c: -1} and nothing else (the hydroxide of
// a proton), or -1.
int HydroxideOf(const std::vector<std::vector<double>>& V, std::size_t c) {
  for (std::size_t j = 0; j < V.size(); ++j) {
    bool match = V[j][c] == -1.0;
    // a == c skips the -1 itself, and any other nonzero coefficient ends the loop. With c = 0 the
    // row {-1, 0} matches and {-1, 1} does not; the first matching row wins.
    for (std::size_t a = 0; a < V[j].size() && match; ++a) match = a == c || V[j][a] == 0.0;
    if (match) return static_cast<int>(j);
  }
  return -1;
}

// One electrode from its object, against the components and the model.
EmfElectrode ReadElectrode(const EmfTitration& e, const std::vector<std::string>& components,
                           const std::vector<bool>& free_given, const std::vector<std::vector<double>>& V,
                           double default_slope, std::string& component) {
  const std::string w = e.where + " \"electrode\"";
  const json& el = e.electrode;
  if (!el.is_object())
    FailTask(w + ": expected {\"component\": \"H\", \"E0\": ..., \"slope\": ..., \"refine_E0\": true}, found " +
             (el.is_null() ? std::string("nothing") : Kind(el)));
  CheckMembers(el, w, {"component", "E0", "slope", "refine_E0", "j_H", "j_OH"});
  if (!el.contains("component") || !el["component"].is_string())
    FailTask(w + " \"component\": expected the name of the component the electrode reads, found " +
             (el.contains("component") ? Kind(el["component"]) : std::string("nothing")));
  // get would throw the JSON library's own type error for a value that is not a string, hence the
  // test above.
  component = el["component"].get<std::string>();
  const auto it = std::find(components.begin(), components.end(), component);
  if (it == components.end()) {
    std::string known;
    for (const std::string& c : components) known += (known.empty() ? "" : ", ") + Quoted(c);
    FailTask(w + " \"component\": unknown component " + Quoted(component) + "; expected one of " + known);
  }
  const std::size_t c = static_cast<std::size_t>(it - components.begin());
  if (free_given[c])
    FailTask(w + " \"component\": " + Quoted(component) +
             " has its free concentration given (\"free\" or \"pH\"); the electrode reads a component with a given total");
  // The free species of component c: the components with given totals come first, in order.
  int species = 0;
  // With free_given {true, false, false} and c = 2, a = 0 adds nothing and a = 1 adds 1, so
  // species is 1 although the component index is 2.
  for (std::size_t a = 0; a < c; ++a) species += free_given[a] ? 0 : 1;
  EmfElectrode out{};
  out.species = species;
  out.hydroxide = HydroxideOf(V, c);
  if (!el.contains("E0")) FailTask(w + " \"E0\": expected the standard potential (the start value when refined), found nothing");
  out.E0 = RequireNumber(el["E0"], w + " \"E0\"");
  out.slope = OptionalNumber(el, "slope", default_slope, w);
  // Only an exact 0 is refused; a negative slope passes.
  if (out.slope == 0.0) FailTask(w + " \"slope\": expected a slope other than 0 (" + e.unit + " per decade), found 0");
  out.refineE0 = 1;
  if (el.contains("refine_E0")) {
    if (!el["refine_E0"].is_boolean()) FailTask(w + " \"refine_E0\": expected true or false, found " + Kind(el["refine_E0"]));
    out.refineE0 = el["refine_E0"].get<bool>() ? 1 : 0;
  }
  out.jH = OptionalNumber(el, "j_H", 0.0, w);
  out.jOH = OptionalNumber(el, "j_OH", 0.0, w);
  // A missing hydroxide (-1) is accepted as long as j_OH is 0, since the index is then not needed
  // for a junction term.
  if (out.jOH != 0.0 && out.hydroxide < 0)
    FailTask(w + " \"j_OH\": needs a hydroxide species {" + Quoted(component) + ": -1} (\"pKw\" adds it), found none");
  return out;
}

// A negative total (base added past the protons of the cell) needs a
// species that holds the component negatively (OH, {"H": -1}); without one
// no concentrations give it.
void NegativeTotalsHeld(const EmfTitration& e, const std::vector<std::string>& components,
                        const std::vector<bool>& free_given, const std::vector<std::vector<double>>& V) {
  for (std::size_t c = 0; c < components.size(); ++c) {
    if (free_given[c]) continue;
    bool held = false;
    // One row with a negative coefficient is enough, even if it holds other components too; unlike
    // HydroxideOf, this does not ask for exactly {c: -1}.
    for (const std::vector<double>& row : V) held = held || row[c] < 0.0;
    if (held) continue;
    // The first negative total in point order is the one reported. FinishEmfTitration fills volume
    // and tc together, so volume[i] belongs to the same point as tc[i].
    for (std::size_t i = 0; i < e.tc.size(); ++i)
      if (e.tc[i][c] < 0.0)
        FailTask(e.where + ": the total of " + Quoted(components[c]) + " falls to " + NumberText(e.tc[i][c]) + " mol/l" +
                 (e.volume.empty() ? std::string()
                                   : " (" + NumberText(e.volume[i]) + (e.volume_unit.empty() ? "" : " " + e.volume_unit) +
                                         " added)") +
                 "; expected a species that holds " + Quoted(components[c]) + " with a negative coefficient, as OH {" +
                 Quoted(components[c]) + ": -1} (\"pKw\" adds it), found none");
  }
}

}  // namespace

// ln 10 gives the slope per decade and the factor 1000 turns V into mV: 25 degrees is 298.15 K and
// gives about 59.16 mV. The result is in mV whatever the unit of the readings, so the caller
// converts it.
double NernstSlope(double celsius) { return kGas * (kZeroCelsius + celsius) * std::log(10.0) / kFaraday * 1000.0; }

// Either key alone is enough here, although ReadEmfReadings demands both.
std::string ElectrodeComponent(const json& t) {
  if (!t.is_object() || !(t.contains("electrode") || t.contains("emf"))) return std::string();
  return "*";
}

// With T the amount over the volume V, adding stock changes T by (stock - T) / V per unit volume.
// For v0 = 8, 2 added of a stock of 0.1 and a total of 0.02, V is 10 and the slope is 0.08 / 10 =
// 0.008. Each row of totals and each stock must have the same m entries.
std::vector<std::vector<double>> TotalSlopes(double v0, const std::vector<std::vector<double>>& stocks,
                                             const std::vector<std::vector<double>>& added,
                                             const std::vector<std::vector<double>>& totals) {
  const std::size_t n = totals.size(), K = stocks.size();
  const std::size_t m = n > 0 ? totals[0].size() : 0;
  // The volume of each stock delivered at point i (from the point before).
  auto step = [&](std::size_t i, std::size_t k) { return added[k][i] - (i > 0 ? added[k][i - 1] : 0.0); };
  std::vector<std::vector<double>> out(n, std::vector<double>(m, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    // A point that adds nothing borrows the mixture of the next addition: with running volumes 0,
    // 0, 1 points 0 and 1 both end at 2.
    std::size_t at = i;
    auto delivered = [&](std::size_t p) {
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) sum += step(p, k);
      return sum;
    };
    while (at < n && !(delivered(at) > 0.0)) ++at;
    if (at == n) {
      // Points after the last addition look back instead: with 0, 1, 1 point 2 ends at 1. The walk
      // stops at point 0 without testing it, hence the test that follows.
      at = i;
      while (at > 0 && !(delivered(at) > 0.0)) --at;
      if (!(delivered(at) > 0.0)) continue;  // nothing is ever added: no slope
    }
    const double sum = delivered(at);
    double volume = v0;
    // Only the mixture comes from point at; the volume and the totals are those of point i itself.
    for (std::size_t k = 0; k < K; ++k) volume += added[k][i];
    for (std::size_t c = 0; c < m; ++c) {
      double slope = 0.0;
      // The shares add up to 1: steps of 1 and 3 weigh their stocks by 0.25 and 0.75.
      for (std::size_t k = 0; k < K; ++k) slope += step(at, k) / sum * (stocks[k][c] - totals[i][c]);
      out[i][c] = slope / volume;
    }
  }
  return out;
}

EmfTitration ReadEmfReadings(const json& t, const std::filesystem::path& base, const std::string& where) {
  EmfTitration e;
  e.where = where;
  if (!t.contains("emf")) FailTask(where + " \"emf\": expected the readings of the electrode, one per point, found nothing");
  if (!t.contains("electrode"))
    FailTask(where + " \"electrode\": expected {\"component\": \"H\", \"E0\": ...} beside \"emf\", found nothing");
  e.electrode = t["electrode"];
  if (t.contains("volume_unit") && t["volume_unit"].is_string()) e.volume_unit = t["volume_unit"].get<std::string>();
  const json& v = t["emf"];
  const std::string w = where + " \"emf\"";
  // An object without "values", such as a csv reference, goes whole to ReadNumberVector below, and
  // its unit stays mV.
  if (v.is_object() && v.contains("values")) {
    CheckMembers(v, w, {"values", "unit"});
    if (v.contains("unit")) {
      // A value that is not a string equals neither literal, so the get below only meets a string.
      if (v["unit"] != "mV" && v["unit"] != "V") FailTask(w + " \"unit\": expected \"mV\" or \"V\", found " + Shown(v["unit"]));
      e.unit = v["unit"].get<std::string>();
    }
    e.E = ReadNumberVector(v["values"], base, w + " \"values\"");
  } else {
    e.E = ReadNumberVector(v, base, w);
  }
  // This runs before any point is excluded, so an excluded reading must be finite too, and the
  // index in the message counts from 0 over the full list.
  for (std::size_t i = 0; i < e.E.size(); ++i)
    if (!std::isfinite(e.E[i]))
      FailTask(w + " element [" + std::to_string(i) + "]: expected a number (" + e.unit + "), found " + NumberText(e.E[i]));
  if (e.E.empty()) FailTask(w + ": expected one reading per point, found none");
  return e;
}

// Call it once for each titration: the totals, slopes and volumes are appended while E is
// replaced. E needs a reading for each row of tc; slopes and single_added are either empty or as
// long as tc, and excluded holds indices from 0 into tc.
void FinishEmfTitration(EmfTitration& e, const std::vector<std::vector<double>>& tc,
                        const std::vector<std::vector<double>>& slopes, const std::vector<double>& single_added,
                        const std::vector<std::size_t>& excluded, const std::string& name) {
  e.name = name;
  std::vector<double> kept;
  for (std::size_t i = 0; i < tc.size(); ++i) {
    if (std::find(excluded.begin(), excluded.end(), i) != excluded.end()) continue;
    kept.push_back(e.E[i]);
    e.tc.push_back(tc[i]);
    // Zeros keep a row of the same width as tc[i], which CompileEmf appends beside it.
    e.dtdv.push_back(slopes.empty() ? std::vector<double>(tc[i].size(), 0.0) : slopes[i]);
    if (!single_added.empty()) e.volume.push_back(single_added[i]);
  }
  // E is replaced only after the loop, because the loop reads it by the index of the full list.
  e.E = std::move(kept);
}

void EmfAsProperty(TitrationData& d) {
  d.emf_alone = true;
  d.l = 1;
  // The point labels run parallel to the rows of all titrations, so one titration without volumes
  // drops them for all.
  bool volumes = true;
  for (const EmfTitration& e : d.emf) volumes = volumes && !e.volume.empty();
  for (const EmfTitration& e : d.emf) {
    d.labels.titrations.push_back(e.name);
    for (std::size_t i = 0; i < e.E.size(); ++i) {
      d.tc.push_back(e.tc[i]);
      d.prop.push_back({e.E[i]});
      d.labels.titration.push_back(e.titration);
      if (volumes) d.labels.points.push_back(e.volume[i]);
      if (volumes) d.labels.added_volume.push_back(e.volume[i]);
    }
  }
  if (volumes) {
    d.labels.volume_unit = d.emf.empty() ? std::string() : d.emf[0].volume_unit;
    d.labels.point_axis = "added volume" + (d.labels.volume_unit.empty() ? std::string() : " / " + d.labels.volume_unit);
  }
  // The first unit can stand for all, since CompileEmf refuses a titration whose unit differs.
  d.labels.channel_unit = d.emf.empty() ? std::string() : d.emf[0].unit;
  d.labels.channels = {1.0};
  d.n = static_cast<long long>(d.tc.size());
  // A single titration needs no index per point, and without a name it needs no list of names
  // either.
  if (d.emf.size() == 1) {
    d.labels.titration.clear();
    if (d.labels.titrations[0].empty()) d.labels.titrations.clear();
  }
}

EmfTask CompileEmf(const TitrationData& d, const json& doc, const std::vector<std::string>& components,
                   const std::vector<bool>& free_given, const std::vector<std::vector<double>>& V, Problems& problems) {
  EmfTask out;
  // The code below reads d.emf[0], so a task without emf has to leave here.
  if (d.emf.empty()) return out;
  out.alone = d.emf_alone;
  double celsius = 25.0;
  problems.Try([&] {
    const double given = OptionalNumber(doc, "temperature", 25.0, "key");
    // Beyond the range of a double the default slope is not a number either.
    if (given <= -kZeroCelsius || !std::isfinite(NernstSlope(given)))
      FailTask("key \"temperature\": expected degrees Celsius above -273.15 (and below 1e300), found " + NumberText(given));
    celsius = given;  // a refused temperature leaves 25, so that the electrodes do not repeat the fault as theirs
  });
  out.unit = d.emf[0].unit;
  problems.Try([&] {
    // 1 mV in the unit of the readings: the same weights whichever unit they are written in.
    out.sigmaE = OptionalNumber(doc, "sigma_E", out.unit == "V" ? 0.001 : 1.0, "key");
    // Written as a negation so that NaN is refused as well.
    if (!(out.sigmaE > 0.0)) FailTask("key \"sigma_E\": expected a standard deviation greater than 0, found " + NumberText(out.sigmaE));
  });
  problems.Try([&] {
    out.sigmaV = OptionalNumber(doc, "sigma_v", 0.0, "key");
    if (!(out.sigmaV >= 0.0)) FailTask("key \"sigma_v\": expected a standard deviation of 0 or more, found " + NumberText(out.sigmaV));
  });
  for (const EmfTitration& e : d.emf) {
    problems.Try([&] {
      // One unit and one sigma_E serve all the readings, which are joined into a single array.
      if (e.unit != out.unit)
        FailTask(e.where + " \"emf\" \"unit\": expected " + Quoted(out.unit) + " like the first titration with emf, found " + Quoted(e.unit));
      // The default slope follows the unit: at 25 degrees about 59.16 for mV and 0.05916 for V.
      const double slope = NernstSlope(celsius) * (e.unit == "V" ? 0.001 : 1.0);
      std::string component;
      const EmfElectrode el = ReadElectrode(e, components, free_given, V, slope, component);
      // With a fixed E0 a titration without readings passes and adds an electrode that has no
      // points.
      if (e.E.empty() && el.refineE0 == 1)
        FailTask(e.where + " \"exclude\": every point of this titration is left out, but its E0 is refined from its "
                           "readings; expected at least one reading left (or \"refine_E0\": false)");
      NegativeTotalsHeld(e, components, free_given, V);
      // The checks all come before the first push_back, so a refused titration leaves no partial
      // entries. t counts accepted electrodes and can differ from e.titration, which
      // task_titration keeps.
      const auto t = static_cast<std::int32_t>(out.electrodes.size());
      out.electrodes.push_back(el);
      out.names.push_back(e.name);
      out.components.push_back(component);
      out.task_titration.push_back(e.titration);
      for (std::size_t i = 0; i < e.E.size(); ++i) {
        out.E.push_back(e.E[i]);
        // NaN marks a point without a known volume and keeps this array as long as E.
        out.volume.push_back(e.volume.empty() ? std::nan("") : e.volume[i]);
        out.titration.push_back(t);
        // Rows are laid end to end: with m components the totals of point i start at i * m.
        out.TC.insert(out.TC.end(), e.tc[i].begin(), e.tc[i].end());
        out.dTdv.insert(out.dTdv.end(), e.dtdv[i].begin(), e.dtdv[i].end());
      }
    });
  }
  return out;
}

}  // namespace kvorn
