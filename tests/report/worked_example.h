// A small finished fit for report tests: S = 2 species, M = 2 components,
// N = 3 points, L = 2 channels, K = 1 refined constant (species 1), the
// intensity factors of species 0 fitted. The arrays are in the client's
// layout, as the fit leaves them.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fit_records.h"

namespace kvorn::testing {

struct WorkedExample {
  std::vector<double> beta{1.5, 3.25};
  std::vector<double> part{10.0, 20.0, 30.0, 40.0};  // s x l
  std::vector<double> info{4.0};                     // sv x sv
  std::vector<double> resid{0.1, -0.2, 0.3, 0.05, -0.4, 0.15};  // n x l
  std::vector<double> conc{0.001, 0.002, 0.003, 0.001, 0.002, 0.002};  // n x s
  std::vector<double> mol_conc{0.002, 0.004, 0.004, 0.002, 0.004, 0.005};
  std::vector<double> v{1.0, 0.0, 1.0, 1.0};  // s x m
  std::vector<std::int32_t> uc{1};
  std::vector<std::int32_t> up{0};
  FitProblem problem{};
  FitOptions options{};

  explicit WorkedExample(std::int32_t act = 0, std::int32_t metric = 0) {
    problem.s = 2;
    problem.m = 2;
    problem.sv = 1;
    problem.n = 3;
    problem.l = 2;
    problem.svl = 1;
    problem.su = 0;
    problem.V = v.data();
    problem.Beta = beta.data();
    problem.Part = part.data();
    problem.InfoMat = info.data();
    problem.Resid = resid.data();
    problem.Conc = conc.data();
    problem.MolConc = mol_conc.data();
    problem.UC = uc.data();
    problem.UP = up.data();
    problem.Term = 1;
    problem.Crit = 0.125;
    problem.Scale = 0.2;
    problem.CovFactor = 0.5;
    problem.Act = act;
    options.IterMax = 50;
    options.Metric = metric;
    // The activity correction is applied by the Newton method only.
    options.Method = act == 1 ? 0 : 1;
  }
  WorkedExample(const WorkedExample&) = delete;
  WorkedExample& operator=(const WorkedExample&) = delete;
};

}  // namespace kvorn::testing
