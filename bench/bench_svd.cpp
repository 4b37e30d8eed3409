// Speed of the singular value decomposition and of least squares by SVD on
// seeded random matrices: square (the report's information matrix), tall and
// narrow (a channel's design matrix in the intensity-factor fit), wide.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "matvek.h"

namespace {

std::vector<double> RandomMatrix(int m, int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<double> a(static_cast<std::size_t>(m) * n);
  for (double& x : a) x = static_cast<double>(gen() >> 11) * 0x1p-52 - 1.0;
  return a;
}

// SVD (full U) or SVDs (m x n U) with both U and V.
template <bool kFull>
void BM_Decompose(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const std::vector<double> a = RandomMatrix(m, n, 1);
  std::vector<double> u(static_cast<std::size_t>(m) * (kFull ? m : n)), v(static_cast<std::size_t>(n) * n), q(n);
  for (auto _ : state) {
    (kFull ? SVD : SVDs)(m, n, a.data(), u.data(), v.data(), q.data(), 1, 1);
    benchmark::DoNotOptimize(q.data());
  }
}

void BM_LSQ(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int p = static_cast<int>(state.range(2));
  const std::vector<double> a = RandomMatrix(m, n, 2);
  const std::vector<double> b = RandomMatrix(m, p, 3);
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (auto _ : state) {
    LSQ(m, n, p, a.data(), b.data(), x.data(), 1e-4);
    benchmark::DoNotOptimize(x.data());
  }
}

BENCHMARK(BM_Decompose<true>)->Name("SVD")->Args({10, 10})->Args({50, 50})->Args({200, 200})->Args({500, 8});
BENCHMARK(BM_Decompose<false>)->Name("SVDs")->Args({10, 10})->Args({50, 50})->Args({200, 200})->Args({500, 8});
BENCHMARK(BM_LSQ)->Args({500, 8, 1})->Args({200, 200, 1})->Args({50, 200, 1})->Args({200, 50, 10});

}  // namespace
