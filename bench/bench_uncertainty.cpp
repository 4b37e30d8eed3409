// The refits of the uncertainty analysis on one and on two threads: 40
// bootstrap replicates and the profile intervals of the stepwise ML/ML2/ML3
// system. Compare the CPU time of the two thread counts (same work).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/uncertainty.h"
#include "tests/fixtures/fitted_task.h"

namespace {

using namespace kvorn;

struct Fitted {
  synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(25, 30, 0.01));
  synthetic::Fitted fit = synthetic::FitTask(task);
};

void BM_Bootstrap(benchmark::State& state) {
  Fitted f;
  for (auto _ : state) {
    const BootstrapResult b = Bootstrap(f.fit.problem, f.fit.options, 1, 40, 1, 0.95, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(b.mean.data());
  }
}
BENCHMARK(BM_Bootstrap)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Profile(benchmark::State& state) {
  Fitted f;
  for (auto _ : state) {
    const ProfileResult p = ProfileIntervals(f.fit.problem, f.fit.options, f.fit.sd, 0.95, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(p.intervals.data());
  }
}
BENCHMARK(BM_Profile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
