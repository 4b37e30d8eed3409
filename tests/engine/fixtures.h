// Small fit problems built by hand in the engine's working state (natural-log
// Beta and BPart, m' components, VTot/VFree and TCTot/TCFree split, channel
// rows for Prop/W/Resid, W holding square roots of the weights), for the
// engine's unit tests. The fixture owns every array; its records point into
// them, so it is neither copied nor moved.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/fit_records.h"
#include "engine/working_problem.h"

namespace kvorn::fixtures {

constexpr double kLn10 = 2.302585092994;

// A model in the client's terms: decimal logs, full component set, point rows.
struct ModelSpec {
  int s = 0;
  int m = 0;                                // all components, free ones included
  int n = 1;
  int l = 1;
  std::vector<double> V;                    // s x m
  std::vector<double> log10Beta;            // s
  std::vector<double> TC;                   // n x m: totals, or free concentrations for UV
  std::vector<std::int32_t> UV;             // components with given free concentration, ascending
  std::vector<std::int32_t> UC;             // refined species, ascending
  std::vector<double> VC;                   // sv x sv; empty: identity
  std::vector<double> log10BPart;           // s; empty: zeros
  std::int32_t svl = 0;                     // species 0..svl-1 have fitted factors
  std::vector<double> Vol;                  // n x l; empty: no volume correction
  std::vector<std::int32_t> Face;           // s; empty: null
  std::vector<double> Charge;               // s; empty: null
  double Pa = 0.0;
  double Pb = 0.0;
  std::int32_t Act = 0;
};

struct FitFixture {
  FitFixture() = default;
  FitFixture(const FitFixture&) = delete;
  FitFixture& operator=(const FitFixture&) = delete;

  std::vector<double> V, VC, Beta, Prop, Resid, TC, Conc, MolConc, Part, W, InfoMat, Vol, BPart, Charge;
  std::vector<double> VTot, VFree, TCTot, TCFree;
  std::vector<std::int32_t> Face, UC, UV, UP;
  WorkingProblem problem{};
  FitOptions options{};

  int s() const { return problem.s; }
  int m() const { return problem.mTot; }  // m'
  int sv() const { return problem.sv; }
  double* ConcRow(int i) { return Conc.data() + static_cast<std::size_t>(i) * problem.s; }
  double* MolConcRow(int i) { return MolConc.data() + static_cast<std::size_t>(i) * problem.s; }
  const double* TCTotRow(int i) const { return TCTot.data() + static_cast<std::size_t>(i) * problem.mTot; }
};

template <class T>
T* DataOrNull(std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

inline std::unique_ptr<FitFixture> MakeFixture(const ModelSpec& model) {
  auto fx = std::make_unique<FitFixture>();
  FitFixture& f = *fx;
  const int s = model.s, m = model.m, n = model.n, l = model.l;
  const int su = static_cast<int>(model.UV.size());
  const int sv = static_cast<int>(model.UC.size());
  const int mp = m - su;
  auto need = [](bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument("fixture: " + what);
  };
  need(static_cast<int>(model.V.size()) == s * m, "V must be s x m");
  need(static_cast<int>(model.log10Beta.size()) == s, "log10Beta must have s values");
  need(static_cast<int>(model.TC.size()) == n * m, "TC must be n x m");
  need(model.VC.empty() || static_cast<int>(model.VC.size()) == sv * sv, "VC must be sv x sv");

  f.V = model.V;
  f.TC = model.TC;
  f.UV = model.UV;
  f.UC = model.UC;
  f.Beta.resize(s);
  for (int j = 0; j < s; ++j) f.Beta[j] = model.log10Beta[j] * kLn10;
  f.BPart.assign(s, 0.0);
  for (int j = 0; j < s && !model.log10BPart.empty(); ++j) f.BPart[j] = model.log10BPart[j] * kLn10;
  f.VC = model.VC;
  if (f.VC.empty()) {
    f.VC.assign(static_cast<std::size_t>(sv) * sv, 0.0);
    for (int t = 0; t < sv; ++t) f.VC[t * sv + t] = 1.0;
  }
  for (int k = 0; k < model.svl; ++k) f.UP.push_back(k);

  // Split the stoichiometry and the concentrations by the kind of component.
  std::vector<bool> isFree(m, false);
  for (std::int32_t c : model.UV) isFree[c] = true;
  f.VTot.reserve(static_cast<std::size_t>(s) * mp);
  for (int j = 0; j < s; ++j)
    for (int c = 0; c < m; ++c)
      if (!isFree[c]) f.VTot.push_back(model.V[j * m + c]);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < m; ++c)
      if (!isFree[c]) f.TCTot.push_back(model.TC[i * m + c]);
  for (int j = 0; j < s; ++j)
    for (std::int32_t c : model.UV) f.VFree.push_back(model.V[j * m + c]);
  for (int i = 0; i < n; ++i)
    for (std::int32_t c : model.UV) f.TCFree.push_back(model.TC[i * m + c]);

  f.Prop.assign(static_cast<std::size_t>(l) * n, 0.0);
  f.W.assign(static_cast<std::size_t>(l) * n, 1.0);
  f.Resid.assign(static_cast<std::size_t>(l) * n, 0.0);
  f.Part.assign(static_cast<std::size_t>(s) * l, 0.0);
  f.Conc.assign(static_cast<std::size_t>(n) * s, 0.05);
  f.MolConc.assign(static_cast<std::size_t>(n) * s, 0.05);
  f.InfoMat.assign(static_cast<std::size_t>(sv) * sv, 0.0);
  f.Vol = model.Vol;
  f.Face = model.Face;
  f.Charge = model.Charge;

  WorkingProblem& p = f.problem;
  p.s = s;
  p.mTot = mp;
  p.su = su;
  p.sv = sv;
  p.n = n;
  p.l = l;
  p.svl = model.svl;
  p.VTot = f.VTot.data();
  p.VFree = DataOrNull(f.VFree);
  p.TCTot = f.TCTot.data();
  p.TCFree = DataOrNull(f.TCFree);
  p.VC = DataOrNull(f.VC);
  p.LnBeta = f.Beta.data();
  p.LnBPart = f.BPart.data();
  p.PropByChannel = f.Prop.data();
  p.SqrtWByChannel = f.W.data();
  p.ResidByChannel = f.Resid.data();
  p.Conc = f.Conc.data();
  p.MolConc = f.MolConc.data();
  p.Part = f.Part.data();
  p.InfoMat = DataOrNull(f.InfoMat);
  p.Vol = DataOrNull(f.Vol);
  p.Face = DataOrNull(f.Face);
  p.UC = DataOrNull(f.UC);
  p.Charge = DataOrNull(f.Charge);
  p.Pa = model.Pa;
  p.Pb = model.Pb;
  p.Act = model.Act;

  f.options = FitOptions{50, 0, 1, 1e-8, 1e-10, 1.0, 1.0, 1.0, 1e-10, 1e-4};
  return fx;
}

// B = VTot * Ainv (s x m').
inline std::vector<double> SensB(int s, int m, const double* VTot, const double* Ainv) {
  std::vector<double> B(static_cast<std::size_t>(s) * m, 0.0);
  for (int j = 0; j < s; ++j)
    for (int b = 0; b < m; ++b) {
      double sum = 0.0;
      for (int a = 0; a < m; ++a) sum += VTot[j * m + a] * Ainv[a * m + b];
      B[j * m + b] = sum;
    }
  return B;
}

// Relative mismatch of the mass balances of the concentrations c against the
// totals T: max over components of |sum_j VTot[j][a] c_j - T_a| divided by
// sum_j |VTot[j][a] c_j| (the size of the terms that are summed).
inline double MassBalanceError(int s, int m, const double* VTot, const double* c, const double* T) {
  double worst = 0.0;
  for (int a = 0; a < m; ++a) {
    double sum = 0.0, size = 0.0;
    for (int j = 0; j < s; ++j) {
      sum += VTot[j * m + a] * c[j];
      size += std::fabs(VTot[j * m + a] * c[j]);
    }
    const double err = std::fabs(sum - T[a]) / size;
    if (!(err <= worst)) worst = err;
  }
  return worst;
}

// The species of the unit-vector rows, built as the minimiser builds them.
inline std::vector<std::int32_t> CompSpeciesOf(const FitFixture& f) {
  std::vector<std::int32_t> cs(f.problem.mTot > 0 ? f.problem.mTot : 0, -1);
  BuildCompSpecies(f.problem.s, f.problem.mTot, f.VTot.data(), cs.data());
  return cs;
}

}  // namespace kvorn::fixtures
