// Whole fits (preparation, minimisation with its scale iterations, final
// evaluation, undo) of the stepwise ML/ML2/ML3 system with three unknown
// spectra, at three sizes, by each method (0 Newton, 1 Gauss-Newton, 2 the
// trust region), with the peak memory of a fit:
// the peak of the heap over the fit, and the growth of the resident set
// (which also sees the page-mapped blocks of the library).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/fit_method.h"
#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/counted_heap.h"
#include "tests/fixtures/synthetic.h"

namespace {

// Resident-set figures of this process in kB from /proc/self/status.
long ReadStatusKb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, len) == 0) {
      value = std::strtol(line + len, nullptr, 10);
      break;
    }
  std::fclose(f);
  return value;
}

// Resets the high-water mark of the resident set (Linux: "5" to clear_refs).
bool ResetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

struct Size {
  int n, l;
};
constexpr Size kSizes[] = {{25, 40}, {60, 100}, {200, 300}};

void BM_Fit(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const int method = static_cast<int>(state.range(1));
  const kvorn::synthetic::Task pristine =
      kvorn::synthetic::Make(kvorn::synthetic::StepwiseML3(size.n, size.l, 1e-3));
  kvorn::FitOptions options = kvorn::synthetic::DefaultOptions(method);
  kvorn::SilentProgress silent;
  kvorn::synthetic::Task task = pristine;
  long long heapPeak = 0;
  long rssGrowth = -1;
  int term = -1;
  int evaluations = -1;
  for (auto _ : state) {
    state.PauseTiming();
    task = pristine;
    kvorn::FitProblem problem = task.Problem();
    const long long heapBase = kvorn::testing::HeapLiveBytes();
    kvorn::testing::ResetHeapPeak();
    const bool rssReset = ResetPeakRss();
    const long rssBase = ReadStatusKb("VmRSS:");
    state.ResumeTiming();

    const kvorn::FitOutcome outcome = kvorn::PrepareFit(problem, options, silent);

    state.PauseTiming();
    heapPeak = std::max(heapPeak, kvorn::testing::HeapPeakBytes() - heapBase);
    if (rssReset) rssGrowth = std::max(rssGrowth, ReadStatusKb("VmHWM:") - rssBase);
    term = problem.Term;
    evaluations = outcome.evaluations;
    benchmark::DoNotOptimize(problem.Crit);
    state.ResumeTiming();
  }
  state.counters["n"] = size.n;
  state.counters["l"] = size.l;
  state.counters["Term"] = term;
  state.counters["evaluations"] = evaluations;
  state.counters["peak_heap_MB"] = static_cast<double>(heapPeak) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_MB"] = rssGrowth < 0 ? -1.0 : static_cast<double>(rssGrowth) / 1024.0;
  state.SetLabel(kvorn::MethodName(options.method));
}

BENCHMARK(BM_Fit)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"size", "method"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
