// Solves per second of one point with 4 components and 10 species: cold
// (every species at 0.05, as before the first evaluation) and warm (started
// from the last solution with constants moved slightly, as between
// iterations of the minimiser near convergence).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/log_units.h"

namespace {

constexpr int kS = 10;
constexpr int kM = 4;
using kvorn::kLn10;

// Components M, L, H, X; species M L H X OH HL H2L ML ML2 MX.
const double kVTot[kS * kM] = {1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  0, 0, 0, 1,  0, 0, -1, 0,
                               0, 1, 1, 0,  0, 1, 2, 0,  1, 1, 0, 0,  1, 2, 0, 0,  1, 0, 0, 1};
const double kLog10Beta[kS] = {0, 0, 0, 0, -13.8, 9.5, 16.0, 6.0, 10.5, 3.0};
const double kTotals[kM] = {1e-3, 3e-3, 4e-3, 2e-3};

std::vector<double> LnK() {
  std::vector<double> lnK(kS);
  for (int j = 0; j < kS; ++j) lnK[j] = kLog10Beta[j] * kLn10;
  return lnK;
}

void BM_SolveEquilCold(benchmark::State& state) {
  const std::vector<double> lnK = LnK();
  kvorn::EquilWorkspace ws(kM, kS);
  double c[kS];
  double Ainv[kM * kM];
  long iterations = 0;
  for (auto _ : state) {
    std::fill(c, c + kS, 0.05);
    iterations += kvorn::SolveEquil(kM, kS, c, lnK.data(), kVTot, kTotals, Ainv, ws);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(Ainv);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["iterations_per_solve"] = static_cast<double>(iterations) / state.iterations();
}
BENCHMARK(BM_SolveEquilCold);

void BM_SolveEquilWarm(benchmark::State& state) {
  std::vector<double> lnK = LnK();
  const std::vector<double> base = lnK;
  kvorn::EquilWorkspace ws(kM, kS);
  double c[kS];
  double Ainv[kM * kM];
  std::fill(c, c + kS, 0.05);
  kvorn::SolveEquil(kM, kS, c, lnK.data(), kVTot, kTotals, Ainv, ws);
  long iterations = 0;
  long k = 0;
  for (auto _ : state) {
    // Constants moved by 1e-6 (natural log) back and forth.
    const double shift = (k++ & 1) ? 1e-6 : -1e-6;
    for (int j = 7; j < kS; ++j) lnK[j] = base[j] + shift;
    iterations += kvorn::SolveEquil(kM, kS, c, lnK.data(), kVTot, kTotals, Ainv, ws);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(Ainv);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["iterations_per_solve"] = static_cast<double>(iterations) / state.iterations();
}
BENCHMARK(BM_SolveEquilWarm);

}  // namespace
