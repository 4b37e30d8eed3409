// Time spent in the phases of a run (task load, fit, report), for
// `kvorn run --timings` and the benchmarks.
#pragma once

#include <string>

#include "report/phase_time.h"

namespace kvorn {

// "load 0.012 s CPU (0.013 s elapsed), fit ..., report ..., total ..." on one line.
std::string TimingsText(const PhaseTime& load, const PhaseTime& fit, const PhaseTime& report);

}  // namespace kvorn
