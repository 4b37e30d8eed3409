// Names and axes of a task: what a chemist calls the species, the components,
// the channels and the points. The task-file loader fills them where the task
// names them; the report, the workbook's charts and the results file read
// them. Every field may be empty: the readers then fall back to indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvorn {

// The measured property when it is the averaged chemical shift of the
// signals of one component in fast exchange (NMR): at point i and channel
// (signal) c, delta_obs = sum_j nu_j c_ij delta_jc / T_i, nu_j the units of
// the component in species j and T_i its total. The intensity factors are
// then the species' shifts delta_jc. Inactive (component < 0): the property
// is sum_j c_ij Part_jc.
struct ObservedShifts {
  std::int32_t component = -1;  // the observed component (0-based), -1: none
  std::string unit;             // of the shifts ("ppm")
  bool delta = false;           // shift changes relative to the free component (whose shift is then 0)
  std::vector<double> weights;  // s: nu_j, units of the component in species j
  std::vector<double> totals;   // n: T_i, mol/l, the component's total at each point (> 0)

  bool active() const { return component >= 0; }
  // The factor of c_ij Part_jc in the property: nu_j / T_i, or 1 inactive.
  double Weight(std::size_t point, std::size_t species) const {
    return active() ? weights[species] / totals[point] : 1.0;
  }
};

struct TaskLabels {
  // The task's "description", free text (empty: none given).
  std::string description;
  // Species names, s of them, in the task's species order (empty: unnamed).
  std::vector<std::string> species;
  // s: the species whose constant a stepwise parameter is built on (the
  // species' refined parameter is then log K from there), -1 for every
  // other species (empty: no stepwise constants).
  std::vector<std::int32_t> stepwise_from;
  // Component names, m of them, in component order (empty: unnamed).
  std::vector<std::string> components;
  // Channel axis values (wavelengths, say), l of them (empty: channel index).
  std::vector<double> channels;
  // Unit or title of the channel axis ("nm"); empty when not given.
  std::string channel_unit;
  // Point axis values (added volume, equivalents, pH), n of them (empty:
  // point index).
  std::vector<double> points;
  // Title of the point axis ("added volume / mL", "pH"); empty when not
  // given.
  std::string point_axis;
  // Titration each point belongs to, n of them, 0-based (empty: one
  // titration).
  std::vector<int> titration;
  // Titration names, one per titration (empty: unnamed).
  std::vector<std::string> titrations;
  // The volume of all stocks added by each point (n; empty: not titrated
  // by a protocol) and its unit (may be empty).
  std::vector<double> added_volume;
  std::string volume_unit;
  // The equivalents of a titrant at each point: its total over the total of
  // another component (n; empty: not computed), and those two components.
  std::vector<double> equivalents;
  std::int32_t equivalents_titrant = -1;
  std::int32_t equivalents_over = -1;
  // What the task-file loader warned about (implausible totals, volumes,
  // p-values), in its words, for the results file and the summary.
  std::vector<std::string> warnings;
  // The property as averaged shifts of one component's signals (NMR in fast
  // exchange), when the task says so.
  ObservedShifts observed;

  bool empty() const {
    return species.empty() && components.empty() && channels.empty() && points.empty() &&
           titration.empty();
  }
};

}  // namespace kvorn
