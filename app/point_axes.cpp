/*
 * Computes the equivalents of each point and, if the task file chooses one, the values and title
 * of the charts' axis, all stored in TaskLabels. SetPointAxes first fills default equivalents from
 * a reference and a titrant it picks itself, then lets ChooseAxis apply the choice. That order
 * matters: the plain "equivalents" choice reuses the defaults, while the object form overwrites
 * them. A choice that cannot be met ends in FailTask.
 */
#include "app/point_axes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "app/task_json.h"

namespace kvorn {
namespace {

using nlohmann::json;

const char* const kWhere = "key \"charts.x\"";

// The component named `name`, or a refusal naming `what`.
std::size_t Named(const json& name, const TaskLabels& labels, const std::vector<bool>& free, const char* what) {
  if (!name.is_string()) FailTask(std::string(kWhere) + " \"" + what + "\": expected a component name, found " + Kind(name));
  const auto& names = labels.components;
  const auto at = std::find(names.begin(), names.end(), name.get<std::string>());
  if (at == names.end()) FailTask(std::string(kWhere) + " \"" + what + "\": unknown component " + Shown(name));
  // The position among the labels also serves as the column of tc and the index into free, so all
  // three must list the components in the same order.
  const std::size_t c = static_cast<std::size_t>(at - names.begin());
  if (free[c])
    FailTask(std::string(kWhere) + " \"" + what + "\": the free concentration of " + Shown(name) +
             " is given, not its total; expected a component with a total");
  return c;
}

// The reference of the equivalents by default: the first component with a
// total at the first point.
std::optional<std::size_t> DefaultOver(const std::vector<std::vector<double>>& tc, const std::vector<bool>& free) {
  // Reads the first row without a check; SetPointAxes has already turned away an empty tc and rows
  // of another width than free.
  for (std::size_t c = 0; c < free.size(); ++c)
    if (!free[c] && tc[0][c] > 0.0) return c;
  return std::nullopt;
}

// The titrant by default: the component other than `over` whose total varies
// most relative to its largest (the first of equals).
std::optional<std::size_t> DefaultTitrant(const std::vector<std::vector<double>>& tc, const std::vector<bool>& free,
                                          std::size_t over) {
  // Totals running from 0.001 to 0.004 have a spread of 0.75, those from 0.009 to 0.010 one of
  // 0.1, so the first component wins. The strict comparison with a start of 0 keeps the earlier of
  // equals and never picks a constant total; if nothing varies, there is no titrant.
  std::optional<std::size_t> best;
  double spread = 0.0;
  for (std::size_t c = 0; c < free.size(); ++c) {
    if (free[c] || c == over) continue;
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (const auto& row : tc) {
      lo = std::min(lo, row[c]);
      hi = std::max(hi, row[c]);
    }
    // The test of hi comes first so that a component whose total is 0 throughout is not divided by
    // 0.
    if (hi > 0.0 && (hi - lo) / hi > spread) {
      spread = (hi - lo) / hi;
      best = c;
    }
  }
  return best;
}

// Stores one ratio per point, 0.002 over 0.001 giving 2, and the two components it belongs to. A
// point without any of the reference gets NaN, which keeps the list in step with the points;
// ChooseAxis refuses it only when the equivalents become the axis.
void Equivalents(const std::vector<std::vector<double>>& tc, std::size_t titrant, std::size_t over, TaskLabels& labels) {
  labels.equivalents.clear();
  for (const auto& row : tc)
    labels.equivalents.push_back(row[over] > 0.0 ? row[titrant] / row[over] : std::numeric_limits<double>::quiet_NaN());
  labels.equivalents_titrant = static_cast<std::int32_t>(titrant);
  labels.equivalents_over = static_cast<std::int32_t>(over);
}

// A component without a label is numbered from 1: index 2 becomes "component 3".
std::string Name(const TaskLabels& labels, std::int32_t c) {
  return static_cast<std::size_t>(c) < labels.components.size() ? labels.components[static_cast<std::size_t>(c)]
                                                                 : "component " + std::to_string(c + 1);
}

// "x" as the charts' point axis.
void ChooseAxis(const json& x, const std::vector<std::vector<double>>& tc, const std::vector<bool>& free, double unit,
                const std::string& unit_name, TaskLabels& labels) {
  // Anything but a string leaves the choice empty, so it matches no name and is judged by the
  // object forms or refused at the end.
  const std::string choice = x.is_string() ? x.get<std::string>() : std::string();
  if (choice == "point") {
    labels.points.clear();
    labels.point_axis.clear();
  } else if (choice == "added volume") {
    if (labels.added_volume.empty())
      FailTask(std::string(kWhere) + ": \"added volume\" needs titrations by protocol (\"cell\", \"titrants\"), found none");
    labels.points = labels.added_volume;
    labels.point_axis = "added volume" + (labels.volume_unit.empty() ? std::string() : " / " + labels.volume_unit);
  } else if (choice == "equivalents" || (x.is_object() && x.contains("equivalents"))) {
    if (x.is_object()) {
      CheckMembers(x, kWhere, {"equivalents", "over"});
      const std::size_t titrant = Named(x["equivalents"], labels, free, "equivalents");
      // Without "over" the default reference may turn out to be the named titrant itself; the next
      // test refuses that, and the task file then has to name another component.
      std::optional<std::size_t> over = x.contains("over") ? Named(x["over"], labels, free, "over") : DefaultOver(tc, free);
      if (!over || *over == titrant)
        FailTask(std::string(kWhere) + ": expected \"over\", the component the equivalents are counted against, found " +
                 (over ? "the titrant itself" : std::string("none with a total at the first point")));
      Equivalents(tc, titrant, *over, labels);
    }
    // Can be empty only for the plain string, when SetPointAxes found no reference or no varying
    // titrant.
    if (labels.equivalents.empty())
      FailTask(std::string(kWhere) + ": the equivalents need two components with totals, found none to divide");
    // One undefined ratio refuses the whole axis. The point number in the message counts from 0.
    for (std::size_t i = 0; i < labels.equivalents.size(); ++i)
      if (!std::isfinite(labels.equivalents[i]))
        FailTask(std::string(kWhere) + ": the total of " + Quoted(Name(labels, labels.equivalents_over)) + " is 0 at point " +
                 std::to_string(i) + ", so its equivalents are not defined");
    labels.points = labels.equivalents;
    labels.point_axis = "equivalents of " + Name(labels, labels.equivalents_titrant) + " over " +
                        Name(labels, labels.equivalents_over);
  } else if (x.is_object() && x.contains("total")) {
    CheckMembers(x, kWhere, {"total"});
    const std::size_t c = Named(x["total"], labels, free, "total");
    labels.points.clear();
    // unit is the mol/l in one unit of the task, so 0.002 mol/l with a unit of 0.001 is drawn as
    // 2.
    for (const auto& row : tc) labels.points.push_back(row[c] / unit);
    labels.point_axis = "total " + Name(labels, static_cast<std::int32_t>(c)) + " / " + unit_name;
  } else {
    FailTask(std::string(kWhere) + ": expected \"equivalents\", {\"equivalents\": \"G\", \"over\": \"H\"}, "
                                   "{\"total\": \"G\"}, \"added volume\" or \"point\", found " + Kind(x));
  }
}

}  // namespace

void SetPointAxes(const json* x, const std::vector<std::vector<double>>& tc, const std::vector<bool>& free, double unit,
                  const std::string& unit_name, TaskLabels& labels) {
  // A ragged TC is refused later with its shape; nothing to compute from it.
  if (tc.empty() || std::any_of(tc.begin(), tc.end(), [&](const auto& row) { return row.size() != free.size(); })) return;
  // Without both a reference and a titrant the equivalents stay as the caller left them, which is
  // no error unless the axis asks for them.
  if (const std::optional<std::size_t> over = DefaultOver(tc, free))
    if (const std::optional<std::size_t> titrant = DefaultTitrant(tc, free, *over)) Equivalents(tc, *titrant, *over, labels);
  if (x != nullptr) ChooseAxis(*x, tc, free, unit, unit_name, labels);
}

}  // namespace kvorn
