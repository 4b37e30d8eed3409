/*
 * Joins the titrations of a task into one table of points, each with its component totals and
 * spectrum, and collects emf readings and labels beside it. CompileTitrations reads the titrations
 * one by one through ReadOne, compares them with each other and only then joins their rows. Inside
 * ReadOne a shared PointCount ties the parts together: the first part sets the number of points
 * and later ones must match it, so index i means the same point throughout. The order of reading
 * matters, because p-values may come from the spectra file and overwrite a column of the totals.
 */
#include "app/titration.h"

#include "app/emf_input.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace kvorn {
namespace {

using nlohmann::json;

// Index of a component name, or a problem naming where it was found.
std::optional<std::size_t> ComponentIndex(const std::vector<std::string>& components, const std::string& name,
                                          const std::string& where) {
  for (std::size_t c = 0; c < components.size(); ++c)
    if (components[c] == name) return c;
  std::string known;
  for (const std::string& c : components) known += (known.empty() ? "" : ", ") + Quoted(c);
  // No return follows: callers dereference the optional without testing it, which relies on
  // FailTask not coming back.
  FailTask(where + ": unknown component " + Quoted(name) + "; expected one of " + known);
}

// A warning when a total (mol/l) is implausibly high: most often a total
// typed in another unit than the task's "concentration_unit".
void WarnHighTotal(double molar, const std::string& where, Problems& problems) {
  if (molar > kPlausibleTotalMax)
    problems.Warn(where + ": a total of " + NumberText(molar) + " mol/l lies above " + NumberText(kPlausibleTotalMax) +
                  " mol/l; is \"concentration_unit\" right?");
}

// {"H": 1e-4, ...} as a total per component in mol/l (0 for those not
// named); `unit` takes the task's concentration unit to mol/l.
// signed_component: the component of the titration's electrode, whose total
// may be negative (a base stock, {"H": -0.1}); "*" any component (an emf
// titration whose electrode is still to be checked: the fit's checks of the
// totals against the model decide).
std::vector<double> TotalsOf(const json& j, const std::vector<std::string>& components, const std::string& where,
                             double unit, Problems& problems, const std::string& signed_component = std::string()) {
  if (!j.is_object()) FailTask(where + ": expected an object of totals by component name, found " + Kind(j));
  std::vector<double> out(components.size(), 0.0);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::size_t c = *ComponentIndex(components, it.key(), where);
    const double v = RequireNumber(it.value(), where + " " + Quoted(it.key()));
    // The sign is tested before the conversion, so the message quotes the number as typed. A key
    // equal to signed_component may be negative, and "*" turns the test off for all keys.
    if (v < 0 && it.key() != signed_component && signed_component != "*")
      FailTask(where + " " + Quoted(it.key()) + ": expected a total of 0 or more, found " + NumberText(v));
    out[c] = v * unit;
    WarnHighTotal(out[c], where + " " + Quoted(it.key()), problems);
  }
  return out;
}

// Warnings on the volumes of a protocol that point to a slip of units: a
// cell above 1 l (when the volume unit is known), or more added than five
// times the cell's volume.
void WarnVolumes(const json& t, double v0, const std::vector<std::vector<double>>& added, const std::string& where,
                 Problems& problems) {
  // The check needs a unit that LitresPer knows and is skipped otherwise. With a factor of 0.001,
  // a cell volume of 1500 counts as 1.5 l and warns, while 50 counts as 0.05 l and passes.
  if (t.contains("volume_unit") && t["volume_unit"].is_string())
    if (const std::optional<double> litres = LitresPer(t["volume_unit"].get<std::string>()); litres && v0 * *litres > 1.0)
      problems.Warn(where + " \"cell\" \"volume\": " + NumberText(v0) + " " + t["volume_unit"].get<std::string>() +
                    " is more than 1 l; is \"volume_unit\" right?");
  // The inner vectors hold cumulative volumes, so the last element is the whole amount of that
  // stock. Stocks ending at 20 and 30 give 50, which is 10 times a cell volume of 5.
  double last = 0.0;
  for (const auto& a : added)
    if (!a.empty()) last += a.back();
  if (last > kPlausibleAddedShare * v0)
    problems.Warn(where + " \"titrants\": the volume added by the last point (" + NumberText(last) + ") is " +
                  NumberText(last / v0) + " times the cell volume (" + NumberText(v0) +
                  "); are the added volumes in the unit of the cell volume?");
}

// One titration as read, before its points are joined to the others.
struct One {
  std::string name;
  std::optional<EmfTitration> emf;
  // One row per point with one value per component: a total in mol/l, or the free concentration
  // where "pH" supplies it.
  std::vector<std::vector<double>> tc;
  DataTable spectra;
  std::vector<double> axis;
  std::string axis_title;
  std::vector<std::size_t> excluded;
  std::vector<double> added;  // the volume of all stocks added by each point (protocols only)
};

// Sets or checks the number of points of a titration.
void Points(std::optional<std::size_t>& n, std::size_t found, const std::string& what, std::string& from) {
  // If the added volumes give 12 points and the spectra later give 11, the message names both
  // parts. The name in from belongs to the part that set the number and is not changed afterwards.
  if (!n) {
    n = found;
    from = what;
    return;
  }
  if (*n != found)
    FailTask(what + " gives " + std::to_string(found) + " points, but " + from + " gives " + std::to_string(*n));
}

// The points of a titration so far and which part of it set their number.
struct PointCount {
  std::optional<std::size_t> n;
  std::string from;
  void Check(std::size_t found, const std::string& what) { Points(n, found, what, from); }
};

// The totals of a dilution protocol: a cell and the stocks added to it.
// single_added: the cumulative volume when only one stock is added.
std::vector<std::vector<double>> ProtocolTotals(const json& t, const std::vector<std::string>& components,
                                                const std::filesystem::path& base, const std::string& where,
                                                PointCount& count, std::vector<double>& single_added,
                                                std::vector<double>& total_added, double unit, Problems& problems,
                                                std::vector<std::vector<double>>& slopes) {
  const std::size_t m = components.size();
  const std::string sign = ElectrodeComponent(t);
  // contains comes first in this and the later tests, because operator[] on a const json must not
  // be given a missing key.
  if (!t.contains("cell") || !t["cell"].is_object())
    FailTask(where + " \"cell\": expected {\"volume\": V0, \"totals\": {...}}, found " +
             (t.contains("cell") ? Kind(t["cell"]) : std::string("nothing")));
  const json& cell = t["cell"];
  CheckMembers(cell, where + " \"cell\"", {"volume", "totals"});
  const double v0 = RequireNumber(cell.value("volume", json()), where + " \"cell\" \"volume\"");
  // A positive cell volume, with added volumes of 0 or more, keeps the divisor in DilutedTotals
  // above zero.
  if (v0 <= 0) FailTask(where + " \"cell\" \"volume\": expected a volume greater than 0, found " + NumberText(v0));
  const std::vector<double> c0 = cell.contains("totals") ? TotalsOf(cell["totals"], components, where + " \"cell\" \"totals\"", unit, problems, sign)
                                                         : std::vector<double>(m, 0.0);
  if (!t.contains("titrants") || !t["titrants"].is_array() || t["titrants"].empty())
    FailTask(where + " \"titrants\": expected an array of stocks, each {\"totals\": {...}, \"added\": [...]}, found " +
             (t.contains("titrants") ? Kind(t["titrants"]) : std::string("nothing")));
  if (!t.contains("volumes") || !t["volumes"].is_string() ||
      (t["volumes"] != "cumulative" && t["volumes"] != "per addition"))
    FailTask(where + " \"volumes\": expected \"cumulative\" (volume added so far) or \"per addition\", found " +
             (t.contains("volumes") ? Kind(t["volumes"]) : std::string("nothing")));
  const bool cumulative = t["volumes"] == "cumulative";
  std::vector<std::vector<double>> stocks, added;
  for (std::size_t k = 0; k < t["titrants"].size(); ++k) {
    const json& s = t["titrants"][k];
    const std::string w = where + " \"titrants\"[" + std::to_string(k) + "]";
    if (!s.is_object()) FailTask(w + ": expected an object {\"totals\": {...}, \"added\": [...]}, found " + Kind(s));
    CheckMembers(s, w, {"name", "totals", "added"});
    stocks.push_back(TotalsOf(s.value("totals", json::object()), components, w + " \"totals\"", unit, problems, sign));
    std::vector<double> a = ReadNumberVector(s.value("added", json()), base, w + " \"added\"");
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] < 0)
        FailTask(w + " \"added\" element [" + std::to_string(i) + "]: expected a volume of 0 or more, found " + NumberText(a[i]));
      // Equal neighbours are allowed, since one stock may stand still while another is added. a[i
      // - 1] is still the value as read, because cumulative volumes are not rewritten.
      if (cumulative && i > 0 && a[i] < a[i - 1])
        FailTask(w + " \"added\" element [" + std::to_string(i) + "]: cumulative volumes cannot decrease (" +
                 NumberText(a[i - 1]) + " then " + NumberText(a[i]) + "); are they \"per addition\"?");
      // Turns single additions into running sums in place: 0.5, 0.5, 1 becomes 0.5, 1, 2. From
      // here on both forms are cumulative, which WarnVolumes, DilutedTotals and the volume axis
      // rely on.
      if (!cumulative) a[i] = (sum += a[i]);
    }
    // The first stock sets the number of points and the others must match it, so a[i] below is in
    // range for every stock. A stock that adds nothing at some point still needs an entry there.
    count.Check(a.size(), w + " \"added\"");
    added.push_back(std::move(a));
  }
  WarnVolumes(t, v0, added, where, problems);
  std::vector<std::vector<double>> totals;
  for (std::size_t i = 0; i < *count.n; ++i) {
    std::vector<double> at;
    for (const auto& a : added) at.push_back(a[i]);
    totals.push_back(DilutedTotals(v0, c0, stocks, at));
    // Finite inputs can still overflow in the products and sums, so the results are tested as
    // well; the first component out of range stops this titration.
    for (std::size_t c = 0; c < m; ++c)
      if (!std::isfinite(totals.back()[c]))
        FailTask(where + " point " + std::to_string(i) + ": the total of " + Quoted(components[c]) +
                 " is not a finite number (volumes or totals beyond the range of a double)");
  }
  // Left empty for two or more stocks, because no single stock volume then describes a point;
  // PointAxis passes over it.
  if (added.size() == 1) single_added = added[0];
  slopes = TotalSlopes(v0, stocks, added, totals);
  total_added.assign(*count.n, 0.0);
  for (const auto& a : added)
    for (std::size_t i = 0; i < a.size(); ++i) total_added[i] += a[i];
  return totals;
}

// The totals given per point and component ("totals": {"H": [...], ...}).
std::vector<std::vector<double>> PerPointTotals(const json& per, const std::vector<std::string>& components,
                                                const std::filesystem::path& base, const std::string& where,
                                                PointCount& count, double unit, Problems& problems) {
  const std::size_t m = components.size();
  if (!per.is_object()) FailTask(where + " \"totals\": expected {\"H\": [...], ...} per component, found " + Kind(per));
  std::vector<std::vector<double>> cols(m);
  for (auto it = per.begin(); it != per.end(); ++it) {
    const std::size_t c = *ComponentIndex(components, it.key(), where + " \"totals\"");
    cols[c] = ReadNumberVector(it.value(), base, where + " \"totals\" " + Quoted(it.key()));
    double highest = 0.0;
    for (double& v : cols[c]) {
      if (v < 0) FailTask(where + " \"totals\" " + Quoted(it.key()) + ": expected totals of 0 or more, found " + NumberText(v));
      v *= unit;
      highest = std::max(highest, v);
    }
    WarnHighTotal(highest, where + " \"totals\" " + Quoted(it.key()), problems);
    count.Check(cols[c].size(), where + " \"totals\" " + Quoted(it.key()));
  }
  std::vector<std::vector<double>> totals;
  // count.n stays unset when the object names no component. The table is then empty, and ReadOne
  // accepts that only if "pH" fills it afterwards.
  if (count.n)
    for (std::size_t i = 0; i < *count.n; ++i) {
      std::vector<double> row(m, 0.0);
      for (std::size_t c = 0; c < m; ++c)
        if (!cols[c].empty()) row[c] = cols[c][i];
      totals.push_back(row);
    }
  return totals;
}

// The measured spectra (points x channels), inline or from a file, with the
// channels selected.
void ReadSpectra(const json& t, const std::filesystem::path& base, const std::string& where, PointCount& count,
                 One& one, std::vector<std::string>& notes) {
  if (!t.contains("spectra")) FailTask(where + " \"spectra\": expected the measured spectra (points x channels), found nothing");
  const json& sp = t["spectra"];
  // Only the file form can set from, to and every; inline rows reach SelectChannels with no limits
  // and a step of 1.
  std::optional<double> from, to;
  int every = 1;
  if (sp.is_object()) {
    if (!sp.contains("csv") || !sp["csv"].is_string())
      FailTask(where + " \"spectra\": expected rows of numbers or {\"csv\": \"file.csv\", ...}, found " + Shown(sp));
    DataFileOptions o = MatrixFileOptions(sp, where + " \"spectra\"", {"unit", "from", "to", "every"});
    // Known only if totals or emf readings came first; with "pH" alone the spectra themselves set
    // the number of points.
    if (count.n) o.points = static_cast<long long>(*count.n);
    one.spectra = ReadMatrixFile(base / sp["csv"].get<std::string>(), o);
    if (sp.contains("from")) from = RequireNumber(sp["from"], where + " \"spectra\" \"from\"");
    if (sp.contains("to")) to = RequireNumber(sp["to"], where + " \"spectra\" \"to\"");
    if (sp.contains("every")) {
      if (!sp["every"].is_number_integer()) FailTask(where + " \"spectra\" \"every\": expected an integer, found " + Kind(sp["every"]));
      every = sp["every"].get<int>();
    }
    if (!one.spectra.note.empty()) notes.push_back(one.spectra.note);
  } else if (sp.is_array()) {
    for (std::size_t r = 0; r < sp.size(); ++r) {
      const std::vector<double> row = ReadNumberVector(sp[r], base, where + " \"spectra\" row " + std::to_string(r));
      // All rows must be as long as row 0, because CompileTitrations takes the channel count from
      // row 0 alone.
      if (!one.spectra.rows.empty() && row.size() != one.spectra.rows[0].size())
        FailTask(where + " \"spectra\" row " + std::to_string(r) + ": expected " +
                 std::to_string(one.spectra.rows[0].size()) + " values like row 0, found " + std::to_string(row.size()));
      one.spectra.rows.push_back(row);
    }
    if (one.spectra.rows.empty()) FailTask(where + " \"spectra\": expected at least one row, found none");
  } else {
    FailTask(where + " \"spectra\": expected rows of numbers or {\"csv\": \"file.csv\"}, found " + Kind(sp));
  }
  SelectChannels(one.spectra, from, to, every, where + " \"spectra\"");
  if ((from || to) && one.spectra.channels.empty())
    notes.push_back(where + " \"spectra\": no channel axis, so \"from\" and \"to\" count the channels from 1");
  count.Check(one.spectra.rows.size(), where + " \"spectra\"");
}

// pH (or pM): the free concentration of a component, 10^-(p + offset), into
// its column of the totals. Returns the p-values with their offset.
std::vector<double> ReadPValues(const json& ph, const std::vector<std::string>& components,
                                const std::filesystem::path& base, const std::string& where, const One& one,
                                PointCount& count, std::vector<std::vector<double>>& totals,
                                std::vector<bool>& free_given, Problems& problems) {
  const std::string w = where + " \"pH\"";
  if (!ph.is_object()) FailTask(w + ": expected {\"component\": \"H\", \"values\": [...], \"offset\": 0}, found " + Kind(ph));
  CheckMembers(ph, w, {"component", "values", "offset"});
  if (!ph.contains("component") || !ph["component"].is_string())
    FailTask(w + " \"component\": expected the name of the component whose free concentration is measured, found " +
             (ph.contains("component") ? Kind(ph["component"]) : std::string("nothing")));
  const std::size_t c = *ComponentIndex(components, ph["component"].get<std::string>(), w + " \"component\"");
  const double offset = ph.contains("offset") ? RequireNumber(ph["offset"], w + " \"offset\"") : 0.0;
  std::vector<double> p;
  if (ph.contains("values")) {
    p = ReadNumberVector(ph["values"], base, w + " \"values\"");
  } else {
    if (one.spectra.point_labels.empty())
      FailTask(w + " \"values\": expected the p-values, inline, from a file, or as the first column of the spectra "
                   "file; found none of them");
    p = one.spectra.point_labels;
  }
  count.Check(p.size(), w + " \"values\"");
  // With no totals given, the other components get 0 at each point. Check has run just before, so
  // count.n is set.
  if (totals.empty()) totals.assign(*count.n, std::vector<double>(components.size(), 0.0));
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The offset is added before the range check and the conversion: a reading of 7.1 with an
    // offset of -0.1 becomes 7 and gives 1e-7. The result replaces any total already in this
    // column, and the task's concentration unit is not applied to it. A value outside the
    // plausible range only warns.
    p[i] += offset;
    if (p[i] < kPlausiblePMin || p[i] > kPlausiblePMax)
      problems.Warn(w + " point " + std::to_string(i) + ": " + NumberText(p[i]) + " lies outside the plausible range " +
                    NumberText(kPlausiblePMin) + " to " + NumberText(kPlausiblePMax));
    totals[i][c] = std::pow(10.0, -p[i]);
  }
  free_given[c] = true;
  return p;
}

// The point axis of this titration: the p-values, the volume of the only
// stock added, or the first column of the spectra file.
void PointAxis(const json& t, const std::vector<double>& p, const std::vector<double>& single_added, One& one) {
  // The order sets the precedence: p-values win over the volume, and the volume over the first
  // column of the spectra file. With two or more stocks single_added is empty, so such a titration
  // takes that column if there is one. A spectral titration left with an empty axis deprives all
  // the joined points of theirs.
  if (!p.empty()) {
    one.axis = p;
    const std::string c = t["pH"]["component"].get<std::string>();
    one.axis_title = c == "H" || c == "H+" ? std::string("pH") : "p" + c;
  } else if (!single_added.empty()) {
    one.axis = single_added;
    one.axis_title = "added volume";
    if (t.contains("volume_unit") && t["volume_unit"].is_string())
      one.axis_title += " / " + t["volume_unit"].get<std::string>();
  } else if (!one.spectra.point_labels.empty()) {
    one.axis = one.spectra.point_labels;
    one.axis_title = one.spectra.point_title;
  }
}

// The points left out of the fit ("exclude": [indices]).
void ReadExcluded(const json& ex, const std::string& where, std::size_t n, One& one) {
  if (!ex.is_array()) FailTask(where + " \"exclude\": expected an array of point indices, found " + Kind(ex));
  for (const json& i : ex) {
    // The integer test must come first, as get on another type would throw or convert instead of
    // giving this message. With 10 points, the indices 0 to 9 pass.
    if (!i.is_number_integer() || i.get<long long>() < 0 || i.get<long long>() >= static_cast<long long>(n))
      FailTask(where + " \"exclude\": expected point indices from 0 to " + std::to_string(n - 1) + ", found " + Kind(i));
    one.excluded.push_back(i.get<std::size_t>());
  }
}

// Reads one titration in a fixed order: totals, emf, spectra, p-values, axis, exclusions and last
// the completion of the emf part. Later steps use results of earlier ones, and a malformed part
// stops the whole titration through FailTask. In free_given only the component measured by "pH" is
// set; the other flags stay as passed in.
One ReadOne(const json& t, const std::vector<std::string>& components, const std::filesystem::path& base,
            const std::string& where, std::vector<bool>& free_given, Problems& problems, std::vector<std::string>& notes,
            double unit) {
  if (!t.is_object()) FailTask(where + ": expected an object (a titration), found " + Kind(t));
  CheckMembers(t, where,
               {"name", "cell", "titrants", "volumes", "totals", "pH", "spectra", "exclude", "volume_unit", "emf", "electrode"});
  One one;
  if (t.contains("name")) {
    if (!t["name"].is_string()) FailTask(where + " \"name\": expected a string, found " + Kind(t["name"]));
    one.name = t["name"].get<std::string>();
  }
  PointCount count;

  // Totals: a protocol with dilution, or per point (free-given columns filled later).
  const bool protocol = t.contains("cell") || t.contains("titrants");
  std::vector<std::vector<double>> totals;  // points x m
  std::vector<double> single_added;         // cumulative volume of the only titrant
  std::vector<std::vector<double>> slopes;  // points x m: d total / d delivered volume
  // A lone "cell" or "titrants" already counts as a protocol, so ProtocolTotals reports the
  // missing partner.
  if (protocol && t.contains("totals"))
    FailTask(where + ": both a protocol (\"cell\", \"titrants\") and \"totals\" per point given; keep one of the two");
  if (protocol)
    totals = ProtocolTotals(t, components, base, where, count, single_added, one.added, unit, problems, slopes);
  else if (t.contains("totals"))
    totals = PerPointTotals(t["totals"], components, base, where, count, unit, problems);

  if (t.contains("emf") || t.contains("electrode")) {
    one.emf = ReadEmfReadings(t, base, where);
    count.Check(one.emf->E.size(), where + " \"emf\"");
    if (t.contains("pH"))
      FailTask(where + ": both \"pH\" and \"emf\" given; the electrode's readings give the free concentration, "
                       "keep one of the two");
  }
  if (!one.emf || t.contains("spectra")) ReadSpectra(t, base, where, count, one, notes);
  std::vector<double> p;
  // Must follow ReadSpectra, whose first column may hold the p-values, and the totals, one column
  // of which it replaces.
  if (t.contains("pH")) p = ReadPValues(t["pH"], components, base, where, one, count, totals, free_given, problems);
  if (totals.empty())
    FailTask(where + ": expected the totals of the components: a protocol (\"cell\", \"titrants\", \"volumes\") or "
                     "\"totals\" per point, found neither");
  one.tc = std::move(totals);
  PointAxis(t, p, single_added, one);
  if (t.contains("exclude")) ReadExcluded(t["exclude"], where, *count.n, one);
  // Comes last because it takes the finished totals and the exclusions. slopes and single_added
  // are empty when the totals were given per point.
  if (one.emf) FinishEmfTitration(*one.emf, one.tc, slopes, single_added, one.excluded, one.name);
  return one;
}

}  // namespace

std::vector<double> DilutedTotals(double v0, const std::vector<double>& c0, const std::vector<std::vector<double>>& stocks,
                                  const std::vector<double>& added) {
  double volume = v0;
  for (double a : added) volume += a;
  std::vector<double> out(c0.size());
  for (std::size_t c = 0; c < c0.size(); ++c) {
    double amount = v0 * c0[c];
    for (std::size_t k = 0; k < stocks.size(); ++k) amount += added[k] * stocks[k][c];
    out[c] = amount / volume;
  }
  return out;
}

// Reads all titrations first and joins them only if each could be read; otherwise the early return
// leaves the table without points. Disagreements between titrations are added to problems without
// stopping, so one call can report several, and a returned table does not by itself mean success.
TitrationData CompileTitrations(const json& titrations, const std::vector<std::string>& components,
                                const std::filesystem::path& base, Problems& problems, double concentration_unit) {
  TitrationData d;
  d.free_given.assign(components.size(), false);
  if (!titrations.is_array() || titrations.empty()) {
    problems.Add("key \"titrations\": expected an array of titrations, found " + Kind(titrations));
    return d;
  }
  std::vector<One> all;
  std::vector<std::vector<bool>> free_of;
  for (std::size_t k = 0; k < titrations.size(); ++k) {
    std::vector<bool> free(components.size(), false);
    const std::string where = "key \"titrations\"[" + std::to_string(k) + "]";
    problems.Try([&] {
      // Both vectors grow together at the end, so a titration that fails while it is read enters
      // neither and their indices stay in step.
      all.push_back(ReadOne(titrations[k], components, base, where, free, problems, d.notes, concentration_unit));
      free_of.push_back(free);
    });
  }
  // The code below uses k as an index into both all and titrations, which is valid only if no
  // titration dropped out.
  if (all.size() != titrations.size()) return d;
  // A component is free-given in every titration or in none.
  for (std::size_t c = 0; c < components.size(); ++c) {
    d.free_given[c] = free_of[0][c];
    for (std::size_t k = 1; k < all.size(); ++k)
      if (free_of[k][c] != free_of[0][c])
        problems.Add("key \"titrations\"[" + std::to_string(k) + "]: component " + Quoted(components[c]) + " has its " +
                     (free_of[0][c] ? "free concentration from \"pH\" in titration 0 but a total here"
                                    : "total in titration 0 but its free concentration from \"pH\" here") +
                     "; a component is measured the same way in every titration");
  }
  for (std::size_t k = 0; k < all.size(); ++k)
    if (all[k].emf) {
      // The index refers to the task's list and not to the position in d.emf, as titrations
      // without emf are skipped.
      d.emf.push_back(*all[k].emf);
      d.emf.back().titration = static_cast<int>(k);
    }
  std::vector<std::size_t> spectral;  // the titrations that measured spectra
  for (std::size_t k = 0; k < all.size(); ++k)
    if (!all[k].spectra.rows.empty()) spectral.push_back(k);
  if (spectral.empty()) {
    EmfAsProperty(d);
    return d;
  }
  // Channels agree across titrations.
  const One& first = all[spectral[0]];
  d.l = static_cast<long long>(first.spectra.rows[0].size());
  d.labels.channels = first.spectra.channels;
  for (std::size_t k : spectral) {
    const DataTable& s = all[k].spectra;
    const std::string where = "key \"titrations\"[" + std::to_string(k) + "] \"spectra\"";
    // A different number of channels is reported and skipped, since the comparison below would run
    // past the end of the shorter axis.
    if (static_cast<long long>(s.rows[0].size()) != d.l) {
      problems.Add(where + ": expected " + std::to_string(d.l) + " channels like titration 0, found " +
                   std::to_string(s.rows[0].size()));
      continue;
    }
    // The first spectral titration with a channel axis supplies the reference; those without one
    // are matched by their number of channels only.
    if (d.labels.channels.empty()) d.labels.channels = s.channels;
    // The tolerance is relative with a floor: at channel 500 it is 5e-7, and for values below 1 it
    // stays at 1e-9.
    if (!s.channels.empty())
      for (std::size_t c = 0; c < s.channels.size(); ++c)
        if (std::fabs(s.channels[c] - d.labels.channels[c]) > 1e-9 * std::max(1.0, std::fabs(d.labels.channels[c]))) {
          problems.Add(where + ": channel " + std::to_string(c) + " is " + NumberText(s.channels[c]) + ", in titration 0 " +
                       NumberText(d.labels.channels[c]) + "; every titration must measure the same channels");
          break;
        }
  }
  for (std::size_t k = 0; k < titrations.size(); ++k) {
    const json sp = titrations[k].value("spectra", json());
    if (sp.is_object() && sp.contains("unit") && sp["unit"].is_string()) d.labels.channel_unit = sp["unit"].get<std::string>();
  }
  // The point axis: the same kind in every titration, else none.
  bool same_axis = true, volumes = true;
  // A shared axis needs a filled axis with the same title everywhere, so "pH" beside "added
  // volume" gives none. volumes is judged separately: a protocol with two stocks has added volumes
  // but no volume axis.
  for (std::size_t k : spectral) {
    const One& o = all[k];
    same_axis = same_axis && !o.axis.empty() && o.axis_title == first.axis_title;
    volumes = volumes && !o.added.empty();
  }
  d.labels.point_axis = same_axis ? first.axis_title : std::string();
  // Names are listed for all titrations, also those without spectra, so that the index k stored
  // per point finds its name.
  for (const One& o : all) d.labels.titrations.push_back(o.name);
  for (std::size_t k : spectral) {
    const One& o = all[k];
    for (std::size_t i = 0; i < o.tc.size(); ++i) {
      // Excluded points are dropped here and not earlier, so i still addresses the same point in
      // tc, spectra, axis and added.
      if (std::find(o.excluded.begin(), o.excluded.end(), i) != o.excluded.end()) continue;
      d.tc.push_back(o.tc[i]);
      d.prop.push_back(o.spectra.rows[i]);
      d.labels.titration.push_back(static_cast<int>(k));
      // The points and the added volumes are each filled for all joined rows or for none, which
      // keeps them aligned with tc.
      if (same_axis) d.labels.points.push_back(o.axis[i]);
      if (volumes) d.labels.added_volume.push_back(o.added[i]);
    }
  }
  d.n = static_cast<long long>(d.tc.size());
  if (volumes && titrations[0].contains("volume_unit") && titrations[0]["volume_unit"].is_string())
    d.labels.volume_unit = titrations[0]["volume_unit"].get<std::string>();
  if (d.n == 0) problems.Add("key \"titrations\": expected at least one point left after \"exclude\", found none");
  // With a single titration the index per point tells nothing and is cleared; the name is kept
  // only if one was given.
  if (all.size() == 1) {
    d.labels.titration.clear();
    if (d.labels.titrations[0].empty()) d.labels.titrations.clear();
  }
  return d;
}

}  // namespace kvorn
