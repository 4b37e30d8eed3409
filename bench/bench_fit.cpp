// Whole fits (preparation, minimisation with its scale iterations, final
// evaluation, undo) of the stepwise ML/ML2/ML3 system with three unknown
// spectra, at three sizes, by both methods, with the peak memory of a fit:
// the peak of the heap over the fit, and the growth of the resident set
// (which also sees the page-mapped blocks of the library).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/synthetic.h"

namespace {

// Heap accounting through the global allocation functions.
std::atomic<long long> gHeapNow{0};
std::atomic<long long> gHeapPeak{0};

void NoteAlloc(std::size_t size) {
  const long long now = gHeapNow.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
}

// Each block carries its size in a 16-byte header.
void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  NoteAlloc(size);
  return static_cast<char*>(p) + 16;
}

void CountedFree(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  gHeapNow.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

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
  for (auto _ : state) {
    state.PauseTiming();
    task = pristine;
    kvorn::FitProblem problem = task.Problem();
    const long long heapBase = gHeapNow.load();
    gHeapPeak.store(heapBase);
    const bool rssReset = ResetPeakRss();
    const long rssBase = ReadStatusKb("VmRSS:");
    state.ResumeTiming();

    kvorn::PrepareFit(problem, options, silent);

    state.PauseTiming();
    heapPeak = std::max(heapPeak, gHeapPeak.load() - heapBase);
    if (rssReset) rssGrowth = std::max(rssGrowth, ReadStatusKb("VmHWM:") - rssBase);
    term = problem.Term;
    benchmark::DoNotOptimize(problem.Crit);
    state.ResumeTiming();
  }
  state.counters["n"] = size.n;
  state.counters["l"] = size.l;
  state.counters["Term"] = term;
  state.counters["peak_heap_MB"] = static_cast<double>(heapPeak) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_MB"] = rssGrowth < 0 ? -1.0 : static_cast<double>(rssGrowth) / 1024.0;
  state.SetLabel(method == 1 ? "Gauss-Newton" : "Newton");
}

BENCHMARK(BM_Fit)
    ->ArgsProduct({{0, 1, 2}, {1, 2}})
    ->ArgNames({"size", "method"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
