// One evaluation of the fit, Gauss-Newton and Newton, for growing numbers of
// points and channels: time per evaluation and the peak of the heap taken
// during it (every allocation of the process is counted; the work storage of
// an evaluation is all on the heap).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/evaluate.h"
#include "engine/fit_records.h"
#include "engine/robust.h"

// ---- Heap accounting ----------------------------------------------------------

namespace {
std::atomic<long long> gLive{0}, gPeak{0};
constexpr std::size_t kHeader = 16;

void* CountedAlloc(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  const long long live = gLive.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void CountedFree(void* p) noexcept {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kHeader;
  gLive.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(raw)));
  std::free(raw);
}
}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace kvorn {
namespace {

constexpr double kLn10 = 2.302585092994;

// Metal M and ligand L forming ML and ML2 (species ML, ML2, M, L), both
// constants refined, svl factors fitted, n points of a titration, l channels.
struct BenchTask {
  int s = 4, m = 2, sv = 2, n, l, svl;
  std::vector<double> VTot, VC, Beta, BPart, Prop, Resid, TC, Conc, MolConc, Part, W, InfoMat;
  std::vector<std::int32_t> UC, UP, compSpecies;
  WorkingProblem pr{};
  FitOptions opt{};

  BenchTask(int n_, int l_, int svl_) : n(n_), l(l_), svl(svl_) {
    VTot = {1, 1, 1, 2, 1, 0, 0, 1};
    Beta = {4.0 * kLn10, 7.0 * kLn10, 0.0, 0.0};
    BPart.assign(s, 0.0);
    VC = {1, 0, 0, 1};
    UC = {0, 1};
    for (int q = 0; q < svl; ++q) UP.push_back(q);
    compSpecies.assign(m, -1);
    BuildCompSpecies(s, m, VTot.data(), compSpecies.data());
    TC.resize(static_cast<std::size_t>(n) * m);
    for (int i = 0; i < n; ++i) {
      const double dil = 1.0 + 0.5 * i / n;
      TC[i * m] = 0.01 / dil;
      TC[i * m + 1] = 0.03 * (i + 0.5) / n / dil;
    }
    Part.resize(static_cast<std::size_t>(s) * l);
    for (int c = 0; c < l; ++c) {
      const double x = static_cast<double>(c) / l;
      Part[0 * l + c] = 100.0 + 60.0 * std::sin(6.0 * x);
      Part[1 * l + c] = 150.0 + 80.0 * std::cos(4.0 * x);
      Part[2 * l + c] = 10.0 + 5.0 * x;
      Part[3 * l + c] = 2.0 + 3.0 * x;
    }
    Conc.assign(static_cast<std::size_t>(n) * s, 0.05);
    MolConc = Conc;
    Prop.assign(static_cast<std::size_t>(n) * l, 0.0);
    Resid = Prop;
    W.assign(static_cast<std::size_t>(n) * l, 1.0);
    InfoMat.assign(static_cast<std::size_t>(sv) * sv, 0.0);
    pr.s = s, pr.mTot = m, pr.su = 0, pr.sv = sv, pr.n = n, pr.l = l, pr.svl = svl;
    pr.VTot = VTot.data(), pr.TCTot = TC.data(), pr.VC = VC.data(), pr.LnBeta = Beta.data();
    pr.LnBPart = BPart.data(), pr.PropByChannel = Prop.data(), pr.SqrtWByChannel = W.data();
    pr.ResidByChannel = Resid.data(), pr.Conc = Conc.data(), pr.MolConc = MolConc.data();
    pr.Part = Part.data(), pr.InfoMat = InfoMat.data(), pr.UC = UC.data();

    // Data of the model with a little deterministic noise and a few outliers;
    // the evaluation point is off the true constants.
    std::vector<double> lnK(s), ainv(m * m);
    EquilWorkspace ws(m, s);
    for (int pass = 0; pass < 4; ++pass)
      for (int i = 0; i < n; ++i) {
        ConditionalLogK(pr, compSpecies.data(), i, lnK.data());
        SolveEquil(m, s, Conc.data() + i * s, lnK.data(), VTot.data(), TC.data() + i * m, ainv.data(), ws);
      }
    for (int c = 0; c < l; ++c)
      for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < s; ++j) sum += Conc[i * s + j] * Part[j * l + c];
        Prop[static_cast<std::size_t>(c) * n + i] = sum + 0.01 * std::sin(12.9898 * (c * n + i));
      }
    for (std::size_t x = 5; x < Prop.size(); x += 97) Prop[x] += 0.3;
    Beta[0] += 0.05;
    Beta[1] -= 0.05;
  }
};

enum Method { kGaussNewton = 1, kNewton = 2 };

void RunEvaluation(benchmark::State& state, Method method) {
  const int n = static_cast<int>(state.range(0)), l = static_cast<int>(state.range(1));
  const int svl = static_cast<int>(state.range(2));
  BenchTask task(n, l, svl);
  const double k = HuberConst(0.05);
  const double dofBeta = ((n - svl) * l - task.sv) * HuberBeta(k);
  std::vector<double> p(task.sv), g(task.sv), q(task.sv);
  double F = 0.0;
  long long peak = 0;
  for (auto _ : state) {
    double sigma = 0.0;
    const EvalArgs args{task.compSpecies.data(), k, &sigma, dofBeta};
    const long long before = gLive.load();
    gPeak.store(before);
    F = method == kGaussNewton ? EvalGN(task.pr, args, p.data(), g.data())
                               : EvalNewton(task.pr, args, p.data(), g.data(), q.data());
    peak = std::max(peak, gPeak.load() - before);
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
