/*
 * Formats three phase times and their sum as one line.
 */
#include "app/timings.h"

#include <cstdio>

namespace kvorn {

std::string TimingsText(const PhaseTime& load, const PhaseTime& fit, const PhaseTime& report) {
  const PhaseTime total{load.cpu + fit.cpu + report.cpu, load.wall + fit.wall + report.wall};
  std::string text = "timings:";
  auto add = [&text](const char* name, const PhaseTime& t, bool last) {
    char part[128];
    // snprintf cuts an entry longer than 127 characters instead of overrunning the buffer; the
    // last entry has no comma.
    std::snprintf(part, sizeof part, " %s %.3f s CPU (%.3f s elapsed)%s", name, t.cpu, t.wall, last ? "" : ",");
    text += part;
  };
  add("load", load, false);
  add("fit", fit, false);
  add("report", report, false);
  add("total", total, true);
  return text + "\n";
}

}  // namespace kvorn
