// Names and axes of a task: what a chemist calls the species, the components,
// the channels and the points. The task-file loader fills them where the task
// names them; the report, the workbook's charts and the results file read
// them. Every field may be empty: the readers then fall back to indices.
#pragma once

#include <string>
#include <vector>

namespace kvorn {

struct TaskLabels {
  // The task's "description", free text (empty: none given).
  std::string description;
  // Species names, s of them, in the task's species order (empty: unnamed).
  std::vector<std::string> species;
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
  // What the task-file loader warned about (implausible totals, volumes,
  // p-values), in its words, for the results file and the summary.
  std::vector<std::string> warnings;

  bool empty() const {
    return species.empty() && components.empty() && channels.empty() && points.empty() &&
           titration.empty();
  }
};

}  // namespace kvorn
