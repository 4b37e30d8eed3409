// A small task in the working state of a fit for the tests of the
// evaluations: a metal and a ligand forming ML and ML2, with noise, outliers,
// weights and an offset from the true constants chosen by a TaskShape.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/fit_records.h"
#include "engine/working_problem.h"

namespace kvorn::eval_task {

constexpr double kLn10 = 2.302585092994;

// A metal M and a ligand L forming ML and ML2, in the working state of a fit:
// species ML, ML2, M, L (the fitted factors first), Prop/W/Resid l x n, W the
// square roots of the weights, Beta in natural logs.
struct Task {
  int s = 4, m = 2, sv = 2, n = 12, l = 5, svl = 2;
  std::vector<double> VTot, VC, Beta, BPart, Prop, Resid, TC, Conc, MolConc, Part, TruePart, W, InfoMat, Charge, Vol;
  std::vector<std::int32_t> Face;  // with Vol (n x l, factor of point i at Vol[i*l]): the volume correction
  std::vector<std::int32_t> UC, UP, compSpecies;
  WorkingProblem pr{};
  FitOptions opt{};

  Task() = default;
  Task(const Task& o) { *this = o; }
  Task& operator=(const Task& o) {
    s = o.s, m = o.m, sv = o.sv, n = o.n, l = o.l, svl = o.svl;
    VTot = o.VTot, VC = o.VC, Beta = o.Beta, BPart = o.BPart, Prop = o.Prop, Resid = o.Resid, TC = o.TC;
    Conc = o.Conc, MolConc = o.MolConc, Part = o.Part, TruePart = o.TruePart, W = o.W, InfoMat = o.InfoMat;
    Charge = o.Charge, Vol = o.Vol, Face = o.Face, UC = o.UC, UP = o.UP, compSpecies = o.compSpecies;
    pr = o.pr;
    opt = o.opt;
    Bind();
    return *this;
  }

  void Bind() {
    pr.s = s, pr.mTot = m, pr.su = 0, pr.sv = sv, pr.n = n, pr.l = l, pr.svl = svl;
    pr.VTot = VTot.data(), pr.VFree = nullptr, pr.TCTot = TC.data(), pr.TCFree = nullptr;
    pr.VC = VC.data(), pr.LnBeta = Beta.data(), pr.LnBPart = BPart.data(), pr.PropByChannel = Prop.data();
    pr.SqrtWByChannel = W.data(), pr.ResidByChannel = Resid.data(), pr.Conc = Conc.data(), pr.MolConc = MolConc.data();
    pr.Part = Part.data(), pr.InfoMat = InfoMat.data(), pr.Vol = Vol.empty() ? nullptr : Vol.data();
    pr.Face = Face.empty() ? nullptr : Face.data();
    pr.UC = UC.data();
    pr.Charge = Charge.empty() ? nullptr : Charge.data();
  }

  double Theta(int t) const { return Beta[UC[t]]; }
  void SetTheta(int t, double v) { Beta[UC[t]] = v; }
};

struct TaskShape {
  int n = 12, l = 5, svl = 2, sv = 2;
  bool unitWeights = true;
  double noise = 0.01;     // standard deviation of the measurement noise
  int outliers = 0;        // measurements moved by 0.3
  double offset = 0.05;    // distance of the evaluation point from the true constants
  unsigned seed = 7;
};

// Solves the equilibrium of every point at the current constants a few times
// over, so that the warm start has converged.
inline void SolvePoints(Task& t) {
  std::vector<double> lnK(t.s), ainv(t.m * t.m);
  EquilWorkspace ws(t.m, t.s);
  for (int pass = 0; pass < 4; ++pass)
    for (int i = 0; i < t.n; ++i) {
      ConditionalLogK(t.pr, t.compSpecies.data(), i, lnK.data());
      SolveEquil(t.m, t.s, t.Conc.data() + i * t.s, lnK.data(), t.VTot.data(), t.TC.data() + i * t.m, ainv.data(), ws);
    }
}

inline Task MakeTask(const TaskShape& setup) {
  Task t;
  t.n = setup.n, t.l = setup.l, t.svl = setup.svl, t.sv = setup.sv;
  const int s = t.s, m = t.m, n = t.n, l = t.l;
  t.VTot = {1, 1, 1, 2, 1, 0, 0, 1};
  t.Beta = {4.0 * kLn10, 7.0 * kLn10, 0.0, 0.0};
  t.BPart.assign(s, 0.0);
  t.VC.assign(t.sv * t.sv, 0.0);
  for (int a = 0; a < t.sv; ++a) t.VC[a * t.sv + a] = 1.0;
  for (int a = 0; a < t.sv; ++a) t.UC.push_back(a);
  for (int a = 0; a < t.svl; ++a) t.UP.push_back(a);
  t.compSpecies.assign(m, -1);
  BuildCompSpecies(s, m, t.VTot.data(), t.compSpecies.data());
  t.TC.resize(n * m);
  for (int i = 0; i < n; ++i) {
    const double dil = 1.0 + 0.05 * i;
    t.TC[i * m + 0] = 0.01 / dil;
    t.TC[i * m + 1] = 0.004 * (i + 0.5) / dil;
  }
  t.Part.resize(s * l);
  for (int c = 0; c < l; ++c) {
    t.Part[0 * l + c] = 100.0 + 20.0 * c;
    t.Part[1 * l + c] = 180.0 - 15.0 * c;
    t.Part[2 * l + c] = 10.0 + 2.0 * c;
    t.Part[3 * l + c] = 5.0 + 3.0 * c;
  }
  t.TruePart = t.Part;
  t.Conc.assign(n * s, 0.05);
  t.MolConc.assign(n * s, 0.05);
  t.Prop.assign(l * n, 0.0);
  t.Resid.assign(l * n, 0.0);
  t.W.assign(l * n, 1.0);
  t.InfoMat.assign(t.sv * t.sv, 0.0);
  t.Bind();

  SolvePoints(t);
  std::mt19937 gen(setup.seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int c = 0; c < l; ++c)
    for (int i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int j = 0; j < s; ++j) sum += t.Conc[i * s + j] * t.Part[j * l + c];
      t.Prop[c * n + i] = sum + setup.noise * noise(gen);
      if (!setup.unitWeights) t.W[c * n + i] = 0.5 + ((c + 2 * i) % 7) / 7.0;
    }
  for (int o = 0; o < setup.outliers; ++o) t.Prop[(o * 7 + 3) % (l * n)] += 0.3;
  for (int q = 0; q < t.svl; ++q)
    for (int c = 0; c < l; ++c) t.Part[q * l + c] = 0.0;
  for (int a = 0; a < t.sv; ++a) t.SetTheta(a, t.Theta(a) + setup.offset * (a % 2 == 0 ? 1.0 : -0.7));
  SolvePoints(t);
  return t;
}

}  // namespace kvorn::eval_task
