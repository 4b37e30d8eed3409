/*
 * Builds the numeric arrays of a model from named components, species and constraints.
 * CompileModel lists the species, adjusts their spectra when a component is observed, reads the
 * constraints, resolves each constant into a linear expression of parameters and then writes the
 * arrays. A species' position in the list is the index that the constraints, the expressions and
 * the output share, so the list must keep its order once the constraints are read. Bad entries go
 * into Problems and reading mostly goes on, so the arrays are meaningful only while that list is
 * empty.
 */
#include "app/task_model.h"

#include <algorithm>

#include <cmath>
#include <functional>
#include <map>

namespace kvorn {
namespace {

using nlohmann::json;

// Fitted species are listed in `up`; the values of a Given one go into `part`, where the others
// hold zeros.
enum class Spectrum { Fitted, Zero, Given };

// One species as read, before constraints apply. `formula` has one count per component, in
// component order, and `given` holds a value only when `spectrum` is Given.
struct SpeciesSpec {
  std::string name;
  std::vector<double> formula;  // m
  double log_beta = 0.0;
  bool refine = false;
  bool component = false;  // the free species of a component
  Spectrum spectrum = Spectrum::Zero;
  // Tells a written "zero" from the default Zero, which ObservedShifts may replace by Fitted.
  bool spectrum_written = false;  // the task file gives "spectrum"
  bool nonnegative = false;       // fitted, held at 0 or above
  json given;  // the given spectrum's value
  std::optional<double> charge;
  std::optional<int> face;
  // Opens the species' messages, and for free species also marks whether an entry has described
  // them yet (see ListSpecies).
  std::string where;
};

std::string Known(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + Quoted(n);
  return out;
}

// A given spectrum: l values at the task's channels.
std::vector<double> GivenSpectrum(const json& j, const std::filesystem::path& base, std::optional<long long>& l,
                                  const std::vector<double>& channels, const std::string& where) {
  std::vector<double> values;
  if (j.is_object() && j.contains("csv") && !j.contains("column") && j["csv"].is_string()) {
    DataFileOptions o = MatrixFileOptions(j, where, {});
    // With detection left on, the channel column of a two-column file could be taken for an axis
    // and vanish from the rows; the column count below relies on seeing it.
    if (o.axis == AxisPlace::Detect) o.axis = AxisPlace::None;
    const DataTable t = ReadMatrixFile(base / j["csv"].get<std::string>(), o);
    const std::size_t cols = t.rows[0].size();
    if (cols == 1) {
      for (const auto& r : t.rows) values.push_back(r[0]);
    } else if (cols == 2) {
      // Channel, value: picked at the task's channels.
      if (channels.empty()) {
        // Without channels in the task there is nothing to match against, so the second column is
        // taken in file order.
        for (const auto& r : t.rows) values.push_back(r[1]);
      } else {
        // The result follows the order of the task's channels, not that of the file. Rows at other
        // channels are ignored, and the first matching row wins.
        for (double x : channels) {
          bool found = false;
          // The tolerance is relative above 1 and absolute below: 5e-7 at channel 500, 1e-9 at
          // channel 0.5. It absorbs rounding in the file's text without joining neighbouring
          // channels.
          for (const auto& r : t.rows)
            if (std::fabs(r[0] - x) <= 1e-9 * std::max(1.0, std::fabs(x))) {
              values.push_back(r[1]);
              found = true;
              break;
            }
          if (!found)
            FailTask(where + ": expected a value at channel " + NumberText(x) + " in " + j["csv"].get<std::string>() +
                     ", found none");
        }
      }
    } else {
      FailTask(where + ": expected a file of one column (values) or two (channel, value), found " +
               std::to_string(cols) + " columns");
    }
  } else {
    values = ReadNumberVector(j, base, where);
  }
  // When the number of channels is still unknown, the first given spectrum sets it, through the
  // reference, for the later spectra and for the caller.
  if (!l) l = static_cast<long long>(values.size());
  if (static_cast<long long>(values.size()) != *l)
    FailTask(where + ": expected l = " + std::to_string(*l) + " values (one per channel), found " +
             std::to_string(values.size()));
  return values;
}

// Reads one entry of "species" by itself; duplicates are left to ListSpecies. The first fault
// throws, so an entry reports one problem at a time.
SpeciesSpec ReadSpecies(const json& e, const std::vector<std::string>& components, const std::string& where) {
  if (!e.is_object()) FailTask(where + ": expected an object {\"name\", \"formula\", \"log_beta\", ...}, found " + Kind(e));
  CheckMembers(e, where, {"name", "formula", "log_beta", "refine", "spectrum", "charge", "face"});
  SpeciesSpec s;
  s.where = where;
  if (!e.contains("name") || !e["name"].is_string() || e["name"].get<std::string>().empty())
    FailTask(where + " \"name\": expected a name, found " + (e.contains("name") ? Kind(e["name"]) : std::string("nothing")));
  s.name = e["name"].get<std::string>();
  const std::string w = where + " (" + Quoted(s.name) + ")";
  // components.size() stands for "no component of that name"; the same convention serves for `c`
  // in the formula loop below.
  std::size_t own = components.size();
  for (std::size_t c = 0; c < components.size(); ++c)
    if (components[c] == s.name) own = c;
  s.component = own < components.size();
  // Components that the formula does not mention count 0.
  s.formula.assign(components.size(), 0.0);
  if (e.contains("formula")) {
    const json& f = e["formula"];
    if (!f.is_object() || f.empty())
      FailTask(w + " \"formula\": expected {\"component\": count, ...}, found " + Kind(f));
    for (auto it = f.begin(); it != f.end(); ++it) {
      std::size_t c = components.size();
      for (std::size_t k = 0; k < components.size(); ++k)
        if (components[k] == it.key()) c = k;
      if (c == components.size())
        FailTask(w + " \"formula\": unknown component " + Quoted(it.key()) + "; expected one of " + Known(components));
      s.formula[c] = RequireNumber(it.value(), w + " \"formula\" " + Quoted(it.key()));
    }
  } else if (!s.component) {
    FailTask(w + " \"formula\": expected the stoichiometry {\"component\": count, ...}, found nothing");
  }
  // A species named like a component can only be its free form, with log beta 0 and no refinement.
  // The formula is compared after expansion, so for the component H both {"H": 1} and {"H": 1,
  // "M": 0} pass.
  if (s.component) {
    std::vector<double> unit(components.size(), 0.0);
    unit[own] = 1.0;
    if (e.contains("formula") && s.formula != unit)
      FailTask(w + ": a species named like the component " + Quoted(s.name) + " is its free form; expected the formula {" +
               Quoted(s.name) + ": 1} or none, found " + Shown(e["formula"]));
    s.formula = unit;
    if (e.contains("log_beta") && RequireNumber(e["log_beta"], w + " \"log_beta\"") != 0.0)
      FailTask(w + " \"log_beta\": the free form of a component has log beta 0, found " + Shown(e["log_beta"]));
    if (e.contains("refine") && e["refine"] == true)
      FailTask(w + " \"refine\": the constant of a component's free form is not refined, found true");
  } else {
    if (!e.contains("log_beta")) FailTask(w + " \"log_beta\": expected the start value (decimal log), found nothing");
    s.log_beta = RequireNumber(e["log_beta"], w + " \"log_beta\"");
    // A constant is refined unless the entry says "refine": false.
    s.refine = true;
    if (e.contains("refine")) {
      if (!e["refine"].is_boolean()) FailTask(w + " \"refine\": expected true or false, found " + Kind(e["refine"]));
      s.refine = e["refine"].get<bool>();
    }
  }
  // Without "spectrum", complexes are fitted and free components count as silent.
  s.spectrum = s.component ? Spectrum::Zero : Spectrum::Fitted;
  s.spectrum_written = e.contains("spectrum");
  if (e.contains("spectrum")) {
    const json& sp = e["spectrum"];
    if (sp == "fitted") s.spectrum = Spectrum::Fitted;
    else if (sp == "nonnegative") {
      // "nonnegative" is a fitted spectrum with a bound, so it sets both the kind and the flag.
      s.spectrum = Spectrum::Fitted;
      s.nonnegative = true;
    }
    else if (sp == "zero") s.spectrum = Spectrum::Zero;
    else if (sp.is_array() || sp.is_object()) {
      s.spectrum = Spectrum::Given;
      s.given = sp;
    } else {
      FailTask(w + " \"spectrum\": expected \"fitted\", \"nonnegative\", \"zero\", an array of values or {\"csv\": ...}, found " + Kind(sp));
    }
  }
  if (e.contains("charge")) s.charge = RequireNumber(e["charge"], w + " \"charge\"");
  if (e.contains("face")) {
    if (!e["face"].is_number_integer()) FailTask(w + " \"face\": expected an integer class code, found " + Kind(e["face"]));
    s.face = e["face"].get<int>();
  }
  return s;
}

// A refined species' log constant: an offset plus a sum of parameters (the
// parameters live in the Beta slots of refined species).
struct Expr {
  // For a species with log beta = 0.3 + 2 * p, where p is the parameter of species 4, `offset` is
  // 0.3 and `terms` is {4: 2}. Empty `terms` mean a fixed constant.
  double offset = 0.0;
  std::map<std::size_t, double> terms;  // species index of a parameter -> coefficient
};
// Own takes the species' constant as listed, Stepwise builds it on that of another species, and
// Equals makes it a linear combination of others.
enum class Rule { Own, Stepwise, Equals };
struct Constraint {
  Rule rule = Rule::Own;
  // The species whose constant this one is built on; read only when the rule is Stepwise.
  std::size_t from = 0;                             // stepwise
  std::vector<std::pair<std::size_t, double>> sum;  // equals
  double plus = 0.0;
};

// "pKw": the species "OH" = {"H": -1} with log beta -pKw, not refined and silent.
void AddWaterSpecies(const json& pkw, const std::vector<std::string>& components, std::vector<SpeciesSpec>& species) {
  // A pKw of 14 gives OH the log beta -14.
  const double value = RequireNumber(pkw, "key \"pKw\"");
  const auto h = std::find(components.begin(), components.end(), std::string("H"));
  if (h == components.end())
    FailTask("key \"pKw\": adds the species \"OH\" = {\"H\": -1}, which needs a component \"H\"; found the components " +
             Known(components));
  // Has to run after the listed species are in, or an "OH" among them would go unnoticed.
  for (const SpeciesSpec& sp : species)
    if (sp.name == "OH")
      FailTask("key \"pKw\": adds the species \"OH\", which \"species\" lists already; keep one of the two");
  SpeciesSpec s;
  s.name = "OH";
  s.formula.assign(components.size(), 0.0);
  s.formula[static_cast<std::size_t>(h - components.begin())] = -1.0;
  s.log_beta = -value;
  s.refine = false;
  s.spectrum = Spectrum::Zero;
  s.where = "key \"pKw\"";
  species.push_back(s);
}

// The species of the model: the free species of the components first (those
// with given totals, then those with given free concentrations), then the
// listed ones; an entry named like a component describes its free species.
// False when "species" is missing or not an array (said in problems).
bool ListSpecies(const json& doc, const std::vector<std::string>& components, const std::vector<bool>& free_given,
                 std::vector<SpeciesSpec>& species, Problems& problems) {
  const std::size_t m = components.size();
  // Pass 0 takes the components with given totals, pass 1 those with a given free concentration.
  // With A, B and C, of which B is free, the order becomes A, C, B, so a species index is not a
  // component index even among the free species.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t c = 0; c < m; ++c)
      if (free_given[c] == (pass == 1)) {
        SpeciesSpec s;
        s.name = components[c];
        s.formula.assign(m, 0.0);
        s.formula[c] = 1.0;
        s.component = true;
        s.where = "the free species of component " + Quoted(components[c]);
        species.push_back(s);
      }
  // Entries below this index are the free species made above.
  const std::size_t free_count = species.size();
  if (!doc.contains("species")) {
    problems.Add("key \"species\": expected the species of the named model, found nothing");
    return false;
  }
  const json& list = doc["species"];
  if (!list.is_array()) {
    problems.Add("key \"species\": expected an array of species, found " + Kind(list));
    return false;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = "key \"species\"[" + std::to_string(i) + "]";
    // An entry that fails is not added, and the loop goes on with the next one. A later constraint
    // that names it is then reported as an unknown species.
    problems.Try([&] {
      SpeciesSpec s = ReadSpecies(list[i], components, where);
      for (std::size_t k = 0; k < species.size(); ++k)
        if (species[k].name == s.name) {
          // The `where` text set above starts with "the free" until an entry replaces it. A second
          // entry for the same component no longer finds that start and is refused as listed
          // twice.
          if (k < free_count && s.component && species[k].where.rfind("the free", 0) == 0) {
            species[k] = s;  // the entry describes a component's free species
            return;
          }
          FailTask(where + ": the species " + Quoted(s.name) + " is listed twice");
        }
      species.push_back(s);
    });
  }
  if (doc.contains("pKw")) problems.Try([&] { AddWaterSpecies(doc["pKw"], components, species); });
  return true;
}

// One entry of "constraints" into rules[target].
void ReadConstraint(const json& c, const std::string& where, const std::vector<SpeciesSpec>& species,
                    const std::map<std::string, std::size_t>& index, const std::vector<std::string>& names,
                    std::vector<Constraint>& rules) {
  if (!c.is_object()) FailTask(where + ": expected {\"stepwise\": ..., \"from\": ...} or {\"species\": ..., \"equals\": {...}}, found " + Kind(c));
  auto species_of = [&](const json& j, const std::string& w) -> std::size_t {
    if (!j.is_string()) FailTask(w + ": expected a species name, found " + Kind(j));
    const auto it = index.find(j.get<std::string>());
    if (it == index.end()) FailTask(w + ": unknown species " + Shown(j) + "; expected one of " + Known(names));
    return it->second;
  };
  std::size_t target;
  Constraint r;
  // "stepwise" decides the form. CheckMembers then refuses "species" or "equals" beside it, so one
  // entry cannot mix the two forms.
  if (c.contains("stepwise")) {
    CheckMembers(c, where, {"stepwise", "from"});
    target = species_of(c["stepwise"], where + " \"stepwise\"");
    r.rule = Rule::Stepwise;
    // A missing "from" becomes null here, so species_of reports it as a wrong value and no
    // separate check is needed.
    r.from = species_of(c.value("from", json()), where + " \"from\"");
    if (r.from == target) FailTask(where + ": a species cannot be stepwise from itself");
  } else if (c.contains("species")) {
    CheckMembers(c, where, {"species", "equals", "plus"});
    target = species_of(c["species"], where + " \"species\"");
    r.rule = Rule::Equals;
    if (!c.contains("equals") || !c["equals"].is_object() || c["equals"].empty())
      FailTask(where + " \"equals\": expected {\"species\": coefficient, ...}, found " +
               (c.contains("equals") ? Kind(c["equals"]) : std::string("nothing")));
    for (auto it = c["equals"].begin(); it != c["equals"].end(); ++it) {
      // A free component species may stand in the sum: its constant is 0, so it adds nothing.
      // Longer loops through other species are found in ResolveConstants.
      const std::size_t x = species_of(json(it.key()), where + " \"equals\"");
      if (x == target) FailTask(where + " \"equals\": the species " + Quoted(it.key()) + " cannot depend on itself");
      r.sum.emplace_back(x, RequireNumber(it.value(), where + " \"equals\" " + Quoted(it.key())));
    }
    if (c.contains("plus")) r.plus = RequireNumber(c["plus"], where + " \"plus\"");
  } else {
    FailTask(where + ": expected {\"stepwise\": ..., \"from\": ...} or {\"species\": ..., \"equals\": {...}}, found " + Shown(c));
  }
  if (species[target].component) FailTask(where + ": the free species " + Quoted(species[target].name) + " has no constant to constrain");
  // Own doubles as "not yet constrained", which is how a second entry for the same species shows.
  if (rules[target].rule != Rule::Own)
    FailTask(where + ": the species " + Quoted(species[target].name) + " is constrained twice");
  // Stored only after the checks have passed, so a refused entry leaves the species at Own.
  rules[target] = r;
}

// The rule of every species' constant from "constraints" (Own where none).
std::vector<Constraint> ReadConstraints(const json& doc, const std::vector<SpeciesSpec>& species, Problems& problems) {
  std::map<std::string, std::size_t> index;
  // Names are unique by now, since ListSpecies refuses duplicates, so no entry overwrites another.
  for (std::size_t j = 0; j < species.size(); ++j) index[species[j].name] = j;
  std::vector<std::string> names;
  for (const auto& s : species) names.push_back(s.name);
  std::vector<Constraint> rules(species.size());
  if (!doc.contains("constraints")) return rules;
  const json& cs = doc["constraints"];
  if (!cs.is_array()) problems.Add("key \"constraints\": expected an array of constraints, found " + Kind(cs));
  // The array test in the condition skips the loop after the problem added above; the rules then
  // all stay Own.
  for (std::size_t i = 0; cs.is_array() && i < cs.size(); ++i) {
    const std::string where = "key \"constraints\"[" + std::to_string(i) + "]";
    problems.Try([&] { ReadConstraint(cs[i], where, species, index, names, rules); });
  }
  return rules;
}

// Resolves each constant into expr, following the constraints (a cycle is
// refused: false, said in problems).
bool ResolveConstants(const std::vector<SpeciesSpec>& species, const std::vector<Constraint>& rules,
                      std::vector<Expr>& expr, Problems& problems) {
  const std::size_t s_count = species.size();
  // State 1 marks the species on the current path. If A is stepwise from B and B from A, resolving
  // A reaches B, then A again while it is still 1: that is the cycle.
  std::vector<int> state(s_count, 0);  // 0 new, 1 in progress, 2 done
  expr.assign(s_count, Expr{});
  // Resolves what species j depends on first, then j itself. Finished results are reused, so
  // constraints may name species in any order. It is a std::function because a plain lambda cannot
  // call itself by name.
  std::function<bool(std::size_t)> resolve = [&](std::size_t j) -> bool {
    if (state[j] == 2) return true;
    if (state[j] == 1) {
      problems.Add("key \"constraints\": the constraints of " + Quoted(species[j].name) + " form a cycle");
      return false;
    }
    state[j] = 1;
    Expr e;
    const SpeciesSpec& sp = species[j];
    switch (rules[j].rule) {
      case Rule::Own:
        // A refined constant is its own parameter with coefficient 1 and no offset; its log beta
        // serves only as the start value in ModelMatrices.
        if (sp.refine) e.terms[j] = 1.0;
        else e.offset = sp.log_beta;
        break;
      case Rule::Stepwise:
        if (!resolve(rules[j].from)) return false;
        // Starts from the other species' expression and adds one step. With ML at 4 and ML2 at 7
        // from ML, ML2 becomes {ML: 1, ML2: 1}, so its own parameter is log K. When ML2 is not
        // refined it becomes {ML: 1} with offset 7 - 4 = 3.
        e = expr[rules[j].from];
        // "refine": false holds log K at the given difference of the two
        // constants; the species then has no parameter of its own.
        if (sp.refine) e.terms[j] += 1.0;
        else e.offset += sp.log_beta - species[rules[j].from].log_beta;
        break;
      case Rule::Equals:
        e.offset = rules[j].plus;
        // Substitutes the expressions of the summed species, so the result names parameters only.
        // With x = {ML: 1} and k = 2, plus 0.3, it becomes 0.3 + 2 * ML. The species gets no
        // parameter of its own.
        for (const auto& [x, k] : rules[j].sum) {
          if (!resolve(x)) return false;
          e.offset += k * expr[x].offset;
          // Adds rather than assigns, because two summed species can depend on the same parameter.
          for (const auto& [t, v] : expr[x].terms) e.terms[t] += k * v;
        }
        break;
    }
    expr[j] = e;
    state[j] = 2;
    return true;
  };
  // Stops at the first cycle, since species left in state 1 would otherwise be reported again.
  for (std::size_t j = 0; j < s_count; ++j)
    if (!resolve(j)) return false;
  return true;
}

// Names, stoichiometry, start values, offsets, UC, VC, UP and UV.
void ModelMatrices(const std::vector<SpeciesSpec>& species, const std::vector<Constraint>& rules,
                   const std::vector<Expr>& expr, const std::vector<bool>& free_given, ModelArrays& out) {
  // Appends one entry per species to each per-species array, so they all keep the index of
  // `species`; `uc` and `up` hold such indices instead.
  for (std::size_t j = 0; j < species.size(); ++j) {
    const SpeciesSpec& sp = species[j];
    out.species.push_back(sp.name);
    out.V.push_back(sp.formula);
    // A species is refined when its constant depends on a parameter.
    const bool refined = !expr[j].terms.empty();
    if (refined) out.uc.push_back(static_cast<int>(j));
    double start = sp.log_beta;
    // A stepwise species starts from log K, not from the overall constant: 7 over 4 gives 3.
    if (rules[j].rule == Rule::Stepwise) start = sp.log_beta - species[rules[j].from].log_beta;
    // -1 marks a species without a stepwise parameter of its own, including one whose step is held
    // fixed.
    out.stepwise_from.push_back(rules[j].rule == Rule::Stepwise && sp.refine ? static_cast<std::int32_t>(rules[j].from)
                                                                            : -1);
    if (rules[j].rule == Rule::Equals) {
      // For 0.3 + 2 * ML with ML at 4 the start is 8.3.
      start = rules[j].plus;
      for (const auto& [x, k] : rules[j].sum) start += k * species[x].log_beta;
    }
    // A constant that depends on no parameter stands as it resolves.
    out.beta.push_back(refined ? start : expr[j].offset);
    out.bpart.push_back(refined ? expr[j].offset : 0.0);
    if (sp.spectrum == Spectrum::Fitted) out.up.push_back(static_cast<int>(j));
    out.nonneg.push_back(sp.spectrum == Spectrum::Fitted && sp.nonnegative ? 1 : 0);
  }
  // A second loop, because the columns of VC need the complete `uc`. If ML and ML2 are the refined
  // species and ML2 is stepwise from ML, the rows are {1, 0} and {1, 1}. Each parameter has its
  // column, since the species that owns it depends on it and is therefore in `uc`.
  for (std::size_t r = 0; r < out.uc.size(); ++r) {
    std::vector<double> row(out.uc.size(), 0.0);
    for (const auto& [t, v] : expr[static_cast<std::size_t>(out.uc[r])].terms)
      for (std::size_t k = 0; k < out.uc.size(); ++k)
        if (static_cast<std::size_t>(out.uc[k]) == t) row[k] = v;
    out.vc.push_back(row);
  }
  // These are component indices, in component order, unlike the species indices in `uc` and `up`.
  for (std::size_t c = 0; c < free_given.size(); ++c)
    if (free_given[c]) out.uv.push_back(static_cast<int>(c));
}

// Given spectra (zeros elsewhere), charges and class codes.
void SpeciesProperties(const std::vector<SpeciesSpec>& species, std::optional<long long>& l,
                       const std::vector<double>& channels, const std::filesystem::path& base, ModelArrays& out,
                       Problems& problems) {
  const std::size_t s_count = species.size();
  // The given spectra are read before any row is written, because the first of them may be what
  // sets `l`, and the zero rows need that length.
  std::vector<std::vector<double>> given(s_count);
  for (std::size_t j = 0; j < s_count; ++j)
    if (species[j].spectrum == Spectrum::Given)
      problems.Try([&] {
        given[j] = GivenSpectrum(species[j].given, base, l, channels, species[j].where + " (" + Quoted(species[j].name) + ") \"spectrum\"");
      });
  // With no channel count known and no spectrum given, the rows of `part` are empty.
  const std::size_t lc = l ? static_cast<std::size_t>(*l) : 0;
  for (std::size_t j = 0; j < s_count; ++j)
    out.part.push_back(given[j].size() == lc ? given[j] : std::vector<double>(lc, 0.0));
  // `charge` and `face` stay empty unless at least one species gives a value; then each species
  // gets an entry, 0 where none was given.
  bool any_charge = false, any_face = false;
  for (const auto& sp : species) {
    any_charge = any_charge || sp.charge.has_value();
    any_face = any_face || sp.face.has_value();
  }
  if (any_charge)
    for (const auto& sp : species) out.charge.push_back(sp.charge.value_or(0.0));
  if (any_face)
    for (const auto& sp : species) out.face.push_back(sp.face.value_or(0));
}

// The shifts of an observed component's signals: only species holding it
// have them; its free form's is fitted unless the data are changes relative
// to it (then 0).
void ObservedShifts(std::vector<SpeciesSpec>& species, const std::vector<std::string>& components,
                    const ObservedInput& observed, Problems& problems) {
  const std::string name = Quoted(components[observed.component]);
  // Each species is tried separately, so several contradictions are reported in one reading.
  for (SpeciesSpec& sp : species)
    problems.Try([&] {
      const double units = sp.formula[observed.component];
      const std::string w = sp.where + " (" + Quoted(sp.name) + ")";
      // The free species of other components count 0 of the observed one, so they take the silent
      // branch below.
      const bool free_form = sp.component && units == 1.0;
      if (units < 0)
        FailTask(w + " \"formula\": the observed component " + name + " must count 0 or more in every species, found " +
                 NumberText(units));
      // A written spectrum that contradicts the forced zero is refused rather than dropped without
      // a word. The default of a complex, Fitted, is simply replaced.
      if (units == 0.0 || (free_form && observed.delta)) {
        if (sp.spectrum_written && sp.spectrum != Spectrum::Zero)
          FailTask(w + " \"spectrum\": " +
                   (units == 0.0 ? "the species holds no " + name + ", so it adds nothing to the averaged shift of its signals"
                                 : "with \"delta\": true the shifts are changes relative to the free " + name +
                                       ", whose own change is 0") +
                   "; expected \"zero\" or no \"spectrum\", found " + (sp.spectrum == Spectrum::Fitted ? "\"fitted\"" : "given values"));
        sp.spectrum = Spectrum::Zero;
      } else if (free_form && !sp.spectrum_written) {
        sp.spectrum = Spectrum::Fitted;
      }
    });
}

}  // namespace

// Returns two parallel lists, names and free flags. Both are empty when "components" is not an
// array or has no entries, which is reported once.
ComponentList ReadComponents(const json& components, Problems& problems) {
  ComponentList out;
  if (!components.is_array() || components.empty()) {
    problems.Add("key \"components\": expected an array of component names, found " + Kind(components));
    return out;
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    const json& c = components[i];
    const std::string where = "key \"components\"[" + std::to_string(i) + "]";
    problems.Try([&] {
      std::string name;
      bool free = false;
      if (c.is_string()) {
        name = c.get<std::string>();
      } else if (c.is_object()) {
        CheckMembers(c, where, {"name", "free"});
        if (!c.contains("name") || !c["name"].is_string())
          FailTask(where + " \"name\": expected a name, found " + (c.contains("name") ? Kind(c["name"]) : std::string("nothing")));
        name = c["name"].get<std::string>();
        if (c.contains("free")) {
          if (!c["free"].is_boolean()) FailTask(where + " \"free\": expected true or false, found " + Kind(c["free"]));
          free = c["free"].get<bool>();
        }
      } else {
        FailTask(where + ": expected a name or {\"name\": ..., \"free\": true}, found " + Kind(c));
      }
      if (name.empty()) FailTask(where + ": expected a name, found an empty string");
      for (const std::string& n : out.names)
        if (n == name) FailTask(where + ": the component " + Quoted(name) + " is listed twice");
      // Both lists grow together, after the last check, so a refused entry leaves them equally
      // long. Later components then move up one index.
      out.names.push_back(name);
      out.free.push_back(free);
    });
  }
  return out;
}

// `l` is both input and output: a given spectrum may set it when the caller has no channel count
// yet. An early return leaves the arrays empty, with the reason in `problems`.
ModelArrays CompileModel(const json& doc, const std::vector<std::string>& components, const std::vector<bool>& free_given,
                         std::optional<long long>& l, const std::vector<double>& channels,
                         const std::filesystem::path& base, Problems& problems,
                         const std::optional<ObservedInput>& observed) {
  ModelArrays out;
  std::vector<SpeciesSpec> species;
  if (!ListSpecies(doc, components, free_given, species, problems)) return out;
  // Must come before ModelMatrices and SpeciesProperties, which turn the spectrum kinds into `up`,
  // `nonneg` and `part`.
  if (observed) ObservedShifts(species, components, *observed, problems);
  const std::vector<Constraint> rules = ReadConstraints(doc, species, problems);
  std::vector<Expr> expr;
  // A cycle leaves some expressions unresolved, so no array is built from them.
  if (!ResolveConstants(species, rules, expr, problems)) return out;
  ModelMatrices(species, rules, expr, free_given, out);
  SpeciesProperties(species, l, channels, base, out, problems);
  return out;
}

}  // namespace kvorn
