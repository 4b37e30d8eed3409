// One evaluation of the fit, Gauss-Newton and Newton, for growing numbers of
// points and channels: time per evaluation and the peak of the heap taken
// during it (every allocation of the process is counted; the work storage of
// an evaluation is all on the heap).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/evaluate.h"
#include "engine/fit_records.h"
#include "engine/log_units.h"
#include "engine/robust.h"
#include "tests/fixtures/counted_heap.h"
#include "tests/fixtures/evaluate_task.h"

namespace kvorn {
namespace {

// Metal M and ligand L forming ML and ML2 (species ML, ML2, M, L), both
// constants refined, svl factors fitted, n points of a titration, l channels;
// data of the model with a little deterministic noise and a few outliers, the
// evaluation point off the true constants.
eval_task::Task BenchTask(int n, int l, int svl) {
  eval_task::Task t = eval_task::MakeModel(n, l, svl, 2);
  const int s = t.s, m = t.m;
  for (int i = 0; i < n; ++i) {
    const double dil = 1.0 + 0.5 * i / n;
    t.TC[i * m] = 0.01 / dil;
    t.TC[i * m + 1] = 0.03 * (i + 0.5) / n / dil;
  }
  for (int c = 0; c < l; ++c) {
    const double x = static_cast<double>(c) / l;
    t.Part[0 * l + c] = 100.0 + 60.0 * std::sin(6.0 * x);
    t.Part[1 * l + c] = 150.0 + 80.0 * std::cos(4.0 * x);
    t.Part[2 * l + c] = 10.0 + 5.0 * x;
    t.Part[3 * l + c] = 2.0 + 3.0 * x;
  }
  eval_task::SolvePoints(t);
  for (int c = 0; c < l; ++c)
    for (int i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += t.Conc[i * s + j] * t.Part[j * l + c];
      t.Prop[static_cast<std::size_t>(c) * n + i] = sum + 0.01 * std::sin(12.9898 * (c * n + i));
    }
  for (std::size_t x = 5; x < t.Prop.size(); x += 97) t.Prop[x] += 0.3;
  t.Beta[0] += 0.05;
  t.Beta[1] -= 0.05;
  return t;
}

enum Method { kGaussNewton = 1, kNewton = 2 };

void RunEvaluation(benchmark::State& state, Method method) {
  const int n = static_cast<int>(state.range(0)), l = static_cast<int>(state.range(1));
  const int svl = static_cast<int>(state.range(2));
  eval_task::Task task = BenchTask(n, l, svl);
  const double k = HuberConst(0.05);
  const double dofBeta = ((n - svl) * l - task.sv) * HuberBeta(k);
  std::vector<double> p(task.sv), g(task.sv), q(task.sv);
  double F = 0.0;
  long long peak = 0;
  for (auto _ : state) {
    double sigma = 0.0;
    const EvalArgs args{task.compSpecies.data(), k, &sigma, dofBeta};
    const long long before = testing::HeapLiveBytes();
    testing::ResetHeapPeak();
    F = method == kGaussNewton ? EvalGN(task.pr, args, p.data(), g.data())
                               : EvalNewton(task.pr, args, p.data(), g.data(), q.data());
    peak = std::max(peak, testing::HeapPeakBytes() - before);
    benchmark::DoNotOptimize(F);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_work_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["crit"] = F;
}

void BM_EvalGN(benchmark::State& state) { RunEvaluation(state, kGaussNewton); }
void BM_EvalNewton(benchmark::State& state) { RunEvaluation(state, kNewton); }

// {n points, l channels, svl fitted factors}
void Sizes(benchmark::internal::Benchmark* b) {
  for (int svl : {2, 0}) {
    b->Args({25, 40, svl});
    b->Args({60, 100, svl});
    b->Args({200, 300, svl});
  }
  b->ArgNames({"n", "l", "svl"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EvalGN)->Apply(Sizes);
BENCHMARK(BM_EvalNewton)->Apply(Sizes);

}  // namespace
}  // namespace kvorn
