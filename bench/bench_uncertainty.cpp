// The refits of the uncertainty analysis on one and on two threads: 40
// bootstrap replicates and the profile intervals of the stepwise ML/ML2/ML3
// system. Compare the CPU time of the two thread counts (same work).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "engine/uncertainty.h"
#include "tests/engine/synthetic.h"

namespace {

using namespace kvorn;

struct Fitted {
  synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(25, 30, 0.01));
  FitProblem problem = task.Problem();
  FitOptions options = synthetic::DefaultOptions(1);
  std::vector<double> sd;
  Fitted() {
    SilentProgress quiet;
    PrepareFit(problem, options, quiet);
    const std::vector<double> cov = synthetic::Covariance(problem);
    for (int t = 0; t < problem.sv; ++t) sd.push_back(std::sqrt(cov[static_cast<std::size_t>(t) * problem.sv + t]));
  }
};

void BM_Bootstrap(benchmark::State& state) {
  Fitted f;
  for (auto _ : state) {
    const BootstrapResult b = Bootstrap(f.problem, f.options, 1, 40, 1, 0.95, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(b.mean.data());
  }
}
BENCHMARK(BM_Bootstrap)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Profile(benchmark::State& state) {
  Fitted f;
  for (auto _ : state) {
    const ProfileResult p = ProfileIntervals(f.problem, f.options, f.sd, 0.95, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(p.intervals.data());
  }
}
BENCHMARK(BM_Profile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
