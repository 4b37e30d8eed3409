// Coverage study of the bootstrap and profile intervals: many synthetic data
// sets from known constants (a 1:1 binding with few points and much noise),
// each with its residual-bootstrap percentile interval, its Monte Carlo
// interval and its profile interval; prints how often each covers the truth.
// Usage: bootstrap_coverage [sets] [replicates] [threads] [level]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "engine/uncertainty.h"
#include "tests/fixtures/synthetic.h"

int main(int argc, char** argv) {
  using namespace kvorn;
  const int sets = argc > 1 ? std::atoi(argv[1]) : 400;
  const int replicates = argc > 2 ? std::atoi(argv[2]) : 200;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  const double level = argc > 4 ? std::atof(argv[4]) : 0.95;
  if (sets < 1 || replicates < 2 || threads < 0 || !(level > 0.0 && level < 1.0)) {
    std::fprintf(stderr, "usage: bootstrap_coverage [sets >= 1] [replicates >= 2] [threads >= 0] [level in (0, 1)]\n");
    return 2;
  }
  int residual = 0, monte_carlo = 0, profile = 0, asymptotic = 0, done = 0;
  for (int d = 0; d < sets; ++d) {
    synthetic::Task task = synthetic::Make(synthetic::OneToOne(8, 3, 0.03, 1000 + d));
    FitProblem P = task.Problem();
    FitOptions O = synthetic::DefaultOptions(1);
    SilentProgress quiet;
    PrepareFit(P, O, quiet);
    const double truth = task.trueParams[0];
    const double sd = std::sqrt(synthetic::Covariance(P)[0]);
    const BootstrapResult b = Bootstrap(P, O, 1, replicates, 7 + d, level, threads);
    const BootstrapResult m = Bootstrap(P, O, 2, replicates, 7 + d, level, threads);
    const ProfileResult p = ProfileIntervals(P, O, std::vector<double>{sd}, level, threads);
    const ProfileInterval& iv = p.intervals[0];
    ++done;
    if (b.lower[0] <= truth && truth <= b.upper[0]) ++residual;
    if (m.lower[0] <= truth && truth <= m.upper[0]) ++monte_carlo;
    if ((!iv.lower.found || iv.lower.bound <= truth) && (!iv.upper.found || truth <= iv.upper.bound)) ++profile;
    if (std::fabs(P.Beta[2] - truth) <= iv.asymptotic_half) ++asymptotic;
  }
  auto share = [&](int k) { return 100.0 * k / done; };
  std::printf("data sets %d, replicates %d, level %.3g\n", done, replicates, level);
  std::printf("coverage: residual bootstrap %.1f %%, Monte Carlo %.1f %%, profile %.1f %%, asymptotic %.1f %%\n",
              share(residual), share(monte_carlo), share(profile), share(asymptotic));
  const bool ok = share(residual) >= 90.0 && share(residual) <= 99.0;
  std::printf("residual bootstrap within 90-99 %%: %s\n", ok ? "yes" : "NO");
  return ok ? 0 : 1;
}
