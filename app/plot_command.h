// `kvorn plot`: figures to publish from a results file, drawn by the
// plotting script shipped with the Python client (kvorn_plot.py, run by
// /usr/bin/python3 with matplotlib).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvorn {

struct PlotOptions {
  std::string results;  // the results file of a fit
  std::string output;   // the figure, .pdf, .svg or .png; empty: X.figure.pdf beside X.results.json
  std::string panel;    // one panel alone (constants, fit, residuals, distribution, spectra); empty: the page
  std::string x;        // the point axis (axis, added-volume, equivalents, point); empty: the results' own
};

// The plotting script: beside the program's source tree (build/kvorn runs
// clients/python/kvorn_plot.py), where it is installed (share/kvorn beside
// bin/), or in the source tree the program was built from. Empty when none
// is found.
std::filesystem::path PlotScript();

// Runs the script on the options (no shell: the arguments are passed as
// they are) and returns its exit status: 0 written, 2 a results file it
// cannot draw, 3 the figure could not be written, 1 no script, no Python or
// no matplotlib.
int CommandPlot(const PlotOptions& options);

}  // namespace kvorn
