// A potentiometric fit of the size a published amino-acid data set has: four
// titrations of 80 points (320 readings), two protonation constants and four
// E0 refined, the weights from the reading and volume errors, by both
// methods (Arg 1: Gauss-Newton, 0: Newton). Each iteration fits from the same
// start values. Counters: the evaluations and iterations of one fit.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/emf_block.h"
#include "engine/fit_method.h"
#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/emf_synthetic.h"

namespace kvorn {
namespace {

std::vector<emf_synthetic::Titration> FourTitrations() {
  std::vector<emf_synthetic::Titration> out;
  const double ligand[4] = {0.005, 0.004, 0.003, 0.0025};
  for (int k = 0; k < 4; ++k) {
    emf_synthetic::Titration t = emf_synthetic::AcidWithBase(80, 2.6 * ligand[k] / 0.005, 400.0 - k);
    t.cell = {0.012 * ligand[k] / 0.005, ligand[k]};
    out.push_back(t);
  }
  return out;
}

void BM_EmfFit(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  const emf_synthetic::System sys = emf_synthetic::Diprotic();
  std::vector<double> start = sys.logBeta;
  start[3] -= 0.5;
  start[4] += 0.5;
  FitOptions o{};
  o.IterMax = 50;
  o.method = DecodeMethod(method);
  o.GradTol = 5e-6;
  o.MinStep = 1e-7;
  o.MaxStep = 1.0;
  o.TypeX = 10.0;
  o.TypeF = 1e-4;
  o.StepTol = 1e-6;
  o.Alpha = 1e-4;
  SilentProgress quiet;
  FitOutcome outcome;
  for (auto _ : state) {
    state.PauseTiming();
    emf_synthetic::Task task(sys, FourTitrations(), 0.1, 42, 0.1, 0.002);
    for (EmfElectrode& e : task.electrodes) e.E0 = 390.0;
    FitProblem& P = task.Alone(start);
    FitOptions options = o;
    state.ResumeTiming();
    outcome = PrepareFit(P, options, quiet, &task.emf);
    benchmark::DoNotOptimize(task.beta.data());
    if (!outcome.success()) state.SkipWithError(outcome.reason.c_str());
  }
  state.counters["evaluations"] = outcome.evaluations;
  state.counters["iterations"] = outcome.iterations;
  state.counters["points"] = 320;
}

BENCHMARK(BM_EmfFit)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvorn
