// The time a phase of a run takes (the fit, the report), as the run's
// summary and `kvorn run --timings` show it.
#pragma once

#include <time.h>

namespace kvorn {

// One phase: the process's CPU time (user + system, all threads) and the
// elapsed time, in seconds.
struct PhaseTime {
  double cpu = 0.0;
  double wall = 0.0;
};

// Measures from construction to Stop().
class PhaseClock {
 public:
  PhaseClock() : cpu0_(Now(CLOCK_PROCESS_CPUTIME_ID)), wall0_(Now(CLOCK_MONOTONIC)) {}
  PhaseTime Stop() const { return {Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0_, Now(CLOCK_MONOTONIC) - wall0_}; }

 private:
  static double Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  double cpu0_, wall0_;
};

}  // namespace kvorn
