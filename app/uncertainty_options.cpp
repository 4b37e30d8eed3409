/*
 * Copies the uncertainty settings of a task into the engine's options and checks them, throwing at
 * the first one refused. The conversion checks nothing itself, so a caller has to run the
 * validation separately.
 */
#include "app/uncertainty_options.h"

#include <cstdio>
#include <string>

#include "app/task_error.h"

namespace kvorn {
namespace {

[[noreturn]] void Refuse(const std::string& what) { throw TaskError(ErrorKind::RunRefused, "Run refused: " + what); }

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string Format(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

UncertaintyOptions UncertaintyOptionsOf(const TaskObject& t) {
  UncertaintyOptions o;
  o.profile = t.Profile != 0;
  o.level = t.Level;
  o.bootstrap = t.Bootstrap;
  o.replicates = t.Replicates;
  // An integer seed wraps modulo 2^32, so -1 becomes 4294967295.
  o.seed = static_cast<std::uint32_t>(t.Seed);
  o.influence = t.Influence != 0;
  o.threads = t.Threads;
  return o;
}

void ValidateUncertaintyOptions(const TaskObject& t) {
  const bool any = t.Profile != 0 || t.Bootstrap != 0;
  // Written as a negated range so that a NaN level is refused too; without profile or bootstrap
  // the level is ignored.
  if (any && !(t.Level > 0.0 && t.Level < 1.0))
    Refuse("Level is " + Format("%g", t.Level) + "; expected a confidence level between 0 and 1 (0.95 for 95 %)");
  if (t.Bootstrap < 0 || t.Bootstrap > 2)
    Refuse("Bootstrap is " + std::to_string(t.Bootstrap) +
           "; expected 0 (none), 1 (residual bootstrap) or 2 (Monte Carlo from sigma)");
  if (t.Bootstrap != 0 && t.Replicates < 2)
    Refuse("Replicates is " + std::to_string(t.Replicates) + "; the bootstrap expects at least 2 replicates");
  if (t.Threads < 0) Refuse("Threads is " + std::to_string(t.Threads) + "; expected 0 (every core) or more");
  if (t.Influence != 0 && t.n < 2)
    Refuse("n is " + std::to_string(t.n) + "; the influence leaves out one point at a time and expects n of at least 2");
  // With n = 10 each refit has 9 points, so svl = 9 passes and 10 is refused.
  if (t.Influence != 0 && t.svl > t.n - 1)
    Refuse("svl is " + std::to_string(t.svl) + "; expected at most " + std::to_string(t.n - 1) +
           ", the number of points of each leave-one-out fit (n - 1), since every fitted intensity factor needs a point");
}

}  // namespace kvorn
