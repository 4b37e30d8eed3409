// The potentiometric block: equilibrium at every emf point, the model
// E0 + slope log10[X] + junction terms, E0 projected out per titration, the
// weights from the reading and volume errors, and the block's criterion,
// gradient and information matrix summed into the spectral evaluation.
#include "engine/emf_block.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "engine/log_units.h"
#include "engine/shared_row_weights.h"
#include "matvek.h"

namespace kvorn {
namespace {

using Index = std::ptrdiff_t;

// Passes of the robust fit of E0 and the change of a weighted residual
// (relative to the scale) that ends them.
constexpr int kE0Passes = 20;
// This is 2^-26, the square root of the double precision step 2^-52. Reaching kE0Passes without
// meeting it is not an error: FitE0 then goes on with the E0 of the last pass.
constexpr double kE0Tol = 1.4901161193847656e-08;

[[noreturn]] void Refuse(const std::string& what) { throw std::invalid_argument("emf data: " + what); }

// The products that size the vectors are formed in long long and a negative one becomes 0, since a
// direct cast would turn -1 into an enormous size.
std::size_t Count(long long v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

bool IsFreeComponent(const FitProblem& P, int c) {
  // P.UV holds the su components whose free concentration is given instead of their total; with su
  // = 0 no component is free.
  for (int k = 0; k < P.su; ++k)
    if (P.UV[k] == c) return true;
  return false;
}

// The component whose free species is `species` (its row of V a unit
// vector), or -1.
int ComponentOf(const FitProblem& P, int species) {
  // Exactly one coefficient of 1 and zeros elsewhere qualify: (0, 1, 0) gives 1, while (1, 1, 0)
  // fails at the second 1 because found is already set, and (0, 2, 0) and a row of zeros give -1
  // too.
  int found = -1;
  for (int c = 0; c < P.m; ++c) {
    const double v = P.V[Index(species) * P.m + c];
    if (v == 1.0 && found < 0)
      found = c;
    else if (v != 0.0)
      return -1;
  }
  return found;
}

}  // namespace

void CheckEmfProblem(const FitProblem& P, const EmfProblem& e) {
  if (e.n < 1) Refuse("n is " + std::to_string(e.n) + "; expected at least one emf point");
  if (e.titrations < 1) Refuse("expected at least one electrode, found " + std::to_string(e.titrations));
  // The null test comes before the loops below, which read these arrays. E0Grad may be null when
  // sv is 0, because Finish then writes no gradient entry.
  if (e.TC == nullptr || e.dTdv == nullptr || e.E == nullptr || e.titration == nullptr || e.electrode == nullptr ||
      e.Conc == nullptr || e.Ecalc == nullptr || e.Resid == nullptr || e.Weight == nullptr || e.dEdv == nullptr ||
      (P.sv > 0 && e.E0Grad == nullptr))
    Refuse("an array is missing");
  // The negated comparison also refuses NaN. A positive sigma_E keeps the denominator of the
  // weights above 0 even where dE/dv or sigma_v is 0.
  if (!(e.sigmaE > 0.0) || !std::isfinite(e.sigmaE))
    Refuse("sigma_E is " + std::to_string(e.sigmaE) + "; expected a standard deviation greater than 0");
  if (!(e.sigmaV >= 0.0) || !std::isfinite(e.sigmaV))
    Refuse("sigma_v is " + std::to_string(e.sigmaV) + "; expected a standard deviation of 0 or more");
  for (int i = 0; i < e.n; ++i) {
    // The block indexes electrode, E0_ and the rows of dE0_ with this value without testing it
    // again.
    if (e.titration[i] < 0 || e.titration[i] >= e.titrations)
      Refuse("point " + std::to_string(i) + " belongs to titration " + std::to_string(e.titration[i]) +
             "; expected 0.." + std::to_string(e.titrations - 1));
    if (!std::isfinite(e.E[i])) Refuse("the reading of point " + std::to_string(i) + " is not a number");
  }
  for (int t = 0; t < e.titrations; ++t) {
    const EmfElectrode& el = e.electrode[t];
    const std::string where = "electrode " + std::to_string(t);
    if (el.species < 0 || el.species >= P.s) Refuse(where + ": species " + std::to_string(el.species) + " is out of range");
    // The species range has to be tested first, as ComponentOf reads that row of V. A component
    // with a given free concentration is refused as well: its concentration is an input, not a
    // result of the mass balance.
    const int c = ComponentOf(P, el.species);
    if (c < 0 || IsFreeComponent(P, c))
      Refuse(where + ": species " + std::to_string(el.species) + " is not the free species of a component with a given total");
    // Only the upper end is tested, since a negative index means that there is no hydroxide term.
    if (el.hydroxide >= P.s) Refuse(where + ": hydroxide species " + std::to_string(el.hydroxide) + " is out of range");
    if (el.slope == 0.0 || !std::isfinite(el.slope)) Refuse(where + ": the slope is 0 or not a number");
    if (!std::isfinite(el.E0) || !std::isfinite(el.jH) || !std::isfinite(el.jOH))
      Refuse(where + ": E0 or a junction coefficient is not a number");
    // Without a point the weighted mean of FitE0 has a weight sum of 0 and nothing would determine
    // this E0.
    if (el.refineE0 == 1 && std::find(e.titration, e.titration + e.n, t) == e.titration + e.n)
      Refuse(where + ": E0 is refined, but no point belongs to it; expected at least one reading (or E0 given)");
  }
  // WriteProperty copies one residual per emf point and the whole concentration array into the fit
  // problem's own arrays, so the point counts must agree and there can be only one channel.
  if (e.alone == 1 && (P.n != e.n || P.l != 1 || P.svl != 0))
    Refuse("emf as the property need a problem of n = " + std::to_string(e.n) + " points, one channel and no fitted "
           "intensity factors; found n = " + std::to_string(P.n) + ", l = " + std::to_string(P.l) + ", svl = " +
           std::to_string(P.svl));
}

EmfBlock::EmfBlock(EmfProblem& emf, const FitProblem& P, const WorkingProblem& working, std::vector<int> species)
    : emf_(emf),
      view_(working),
      species_(std::move(species)),
      s_(working.s),
      m_(working.mTot),
      sv_(working.sv),
      n_(emf.n),
      TCTot_(Count(static_cast<long long>(emf.n) * working.mTot)),
      TCFree_(Count(static_cast<long long>(emf.n) * working.su)),
      dTdv_(Count(static_cast<long long>(emf.n) * working.mTot)),
      conc_(Count(static_cast<long long>(emf.n) * working.s), 0.05),
      comp_(Count(working.mTot)),
      lnK_(Count(working.s)),
      ainv_(Count(static_cast<long long>(working.mTot) * working.mTot)),
      B_(Count(static_cast<long long>(working.s) * working.mTot)),
      D_(Count(static_cast<long long>(working.s) * working.sv)),
      E2_(Count(static_cast<long long>(working.sv) * working.sv * working.s)),
      ws_(working.mTot, working.s),
      f_(Count(emf.n)),
      df_(Count(static_cast<long long>(emf.n) * working.sv)),
      d2f_(Count(static_cast<long long>(emf.n) * working.sv * working.sv)),
      dEdv_(Count(emf.n)),
      w_(Count(emf.n)),
      r_(Count(emf.n)),
      nu_(Count(emf.n)),
      E0_(Count(emf.titrations)),
      dE0_(Count(static_cast<long long>(emf.titrations) * working.sv)),
      infoS_(Count(static_cast<long long>(working.sv) * working.sv)),
      infoE_(Count(static_cast<long long>(working.sv) * working.sv)),
      stepD_(Count(working.sv)),
      stepE_(Count(working.sv)),
      stepZ_(Count(static_cast<long long>(working.sv) * working.sv)),
      gE(Count(working.sv)),
      hE(Count(static_cast<long long>(working.sv) * working.sv)) {
  // The totals and their slopes in the working split of the components.
  for (int i = 0; i < n_; ++i) {
    // Client components are dealt into two sets of columns that keep their relative order. With m
    // = 3 and component 1 free, components 0 and 2 become columns 0 and 1 of TCTot_ and component
    // 1 becomes column 0 of TCFree_. The columns must match those of VTot and VFree, with which
    // the solver combines them.
    int tot = 0, fr = 0;
    for (int c = 0; c < P.m; ++c) {
      const double v = emf.TC[Index(i) * P.m + c];
      if (IsFreeComponent(P, c)) {
        TCFree_[Index(i) * working.su + fr++] = v;
      } else {
        dTdv_[Index(i) * m_ + tot] = emf.dTdv[Index(i) * P.m + c];
        TCTot_[Index(i) * m_ + tot++] = v;
      }
    }
  }
  // Inverts species_, which maps working to client order: species_ = {2, 0, 1} gives working_of =
  // {1, 2, 0}. It has to be a permutation of the s species, or entries would stay at 0 and point
  // to the wrong species.
  std::vector<int> working_of(species_.size());
  for (std::size_t j = 0; j < species_.size(); ++j) working_of[static_cast<std::size_t>(species_[j])] = static_cast<int>(j);
  for (int t = 0; t < emf.titrations; ++t) {
    el_.push_back(working_of[static_cast<std::size_t>(emf.electrode[t].species)]);
    const int oh = emf.electrode[t].hydroxide;
    oh_.push_back(oh >= 0 ? working_of[static_cast<std::size_t>(oh)] : -1);
    E0_[static_cast<std::size_t>(t)] = emf.electrode[t].E0;
  }
  // The copied problem is redirected to the emf points so that ConditionalLogK can run on it
  // unchanged. With Vol null that function returns before its volume correction.
  view_.n = n_;
  view_.l = 0;
  view_.TCTot = TCTot_.data();
  view_.TCFree = working.su > 0 ? TCFree_.data() : nullptr;
  view_.Vol = nullptr;
  view_.Conc = conc_.data();
  view_.MolConc = nullptr;
  view_.emf = nullptr;
  BuildCompSpecies(s_, m_, working.VTot, comp_.data());
  // With 30 points, 2 refined E0 and 4 parameters this is 24 when the emf are the property and 28
  // beside spectra, where the shared parameters are not charged to the block. It can be 0 or less,
  // so the places that divide by it take at least 1.
  const int dof = n_ - refinedE0() - (alone() ? sv_ : 0);
  emf_.dof = dof;
}

int EmfBlock::refinedE0() const {
  int count = 0;
  for (int t = 0; t < emf_.titrations; ++t) count += emf_.electrode[t].refineE0 == 1 ? 1 : 0;
  return count;
}

void EmfBlock::BeginFinal() {
  // Must run after the last loop evaluation and before the final one, which overwrites E0_ and r_;
  // Finish restores both from these copies.
  final_ = true;
  loopE0_ = E0_;
  loopR_ = r_;
}

void EmfBlock::WriteProperty(WorkingProblem& working) const {
  std::copy(r_.begin(), r_.end(), working.ResidByChannel);
  std::copy(conc_.begin(), conc_.end(), working.Conc);
}

// EvaluateWithEmf adds the emf part into the same matrix right after this call, while Finish needs
// the two parts apart to weigh them anew.
void EmfBlock::KeepSpectralInfo(const double* info) { std::copy_n(info, infoS_.size(), infoS_.begin()); }

// The model of every point at the current constants: f, its first (and for
// Newton second) derivatives and dE/dv.
void EmfBlock::SolvePoints(const WorkingProblem& working, bool newton, EquilibriumTally* tally) {
  const int s = s_, m = m_, sv = sv_;
  // Beside spectra the emf points are tallied after the spectral ones: with 40 spectral points,
  // emf point 3 is recorded as 43. When alone, no spectral evaluation has gone before, so the
  // tally is cleared here.
  const int offset = alone() ? 0 : working.n;
  if (alone() && tally != nullptr) *tally = EquilibriumTally{};
  for (int i = 0; i < n_; ++i) {
    double* c = conc_.data() + Index(i) * s;
    ConditionalLogK(view_, comp_.data(), i, lnK_.data());
    // c is both start and result, so a solve begins from the concentrations of the previous
    // evaluation (0.05 at first). A result of 0 or less means no convergence; the point is tallied
    // with its mass balance error, and its concentrations are still used below.
    const int it = SolveEquil(m, s, c, lnK_.data(), view_.VTot, TCTot_.data() + Index(i) * m, ainv_.data(), ws_);
    if (it <= 0 && tally != nullptr)
      tally->Add(offset + i, MassBalanceError(m, s, view_.VTot, c, TCTot_.data() + Index(i) * m));
    // B = VTot A^-1 holds d ln c_j / dT_a, needed for the slope against volume and by both
    // sensitivity routines.
    MultMM(s, m, m, view_.VTot, ainv_.data(), B_.data());
    const int t = emf_.titration[i];
    const EmfElectrode& el = emf_.electrode[t];
    const int ej = el_[static_cast<std::size_t>(t)], oj = oh_[static_cast<std::size_t>(t)];
    const double cel = c[ej];
    const double coh = oj >= 0 ? c[oj] : 0.0;
    // E0 is left out because it enters linearly and is fitted afterwards. A slope of 59.16 at [X]
    // = 0.001 contributes -177.48.
    f_[i] = el.slope * std::log10(cel) + el.jH * cel + (oj >= 0 ? el.jOH * coh : 0.0);
    // log10 brings the factor 1 / ln 10, and a term linear in [X] has the derivative jH [X]
    // against ln[X]. A slope of 59.16 gives 25.69 before the junction term.
    const double a = el.slope / kLn10 + el.jH * cel;  // dE / d ln[X]
    const double b = oj >= 0 ? el.jOH * coh : 0.0;    // dE / d ln[OH]
    // dE/dv = sum_a (a B[X][a] + b B[OH][a]) dT_a/dv.
    double slopeV = 0.0;
    for (int q = 0; q < m; ++q) {
      double dl = a * B_[Index(ej) * m + q];
      if (oj >= 0) dl += b * B_[Index(oj) * m + q];
      slopeV += dl * dTdv_[Index(i) * m + q];
    }
    dEdv_[i] = slopeV;
    if (sv == 0) continue;
    ConcSens(s, m, sv, B_.data(), view_.VC, view_.VTot, c, D_.data(), view_.UC, ws_);
    double* df = df_.data() + Index(i) * sv;
    for (int u = 0; u < sv; ++u) df[u] = a * D_[Index(ej) * sv + u] + (oj >= 0 ? b * D_[Index(oj) * sv + u] : 0.0);
    if (!newton) continue;
    // c is passed twice because the emf points are solved without an activity correction, so the
    // mass balance uses the same concentrations. Only pairs with u <= v are filled, hence the loop
    // from v = u and the mirrored store.
    ConcSens2(s, m, sv, B_.data(), view_.VC, view_.VTot, c, c, D_.data(), E2_.data(), view_.UC, ws_);
    double* d2 = d2f_.data() + Index(i) * sv * sv;
    for (int u = 0; u < sv; ++u)
      for (int v = u; v < sv; ++v) {
        const double* e = E2_.data() + (Index(u) * sv + v) * s;
        // d2 ln c = d2 c / c - D D^T; d2 c itself for the junction terms.
        const double d2ln = e[ej] / cel - D_[Index(ej) * sv + u] * D_[Index(ej) * sv + v];
        double sum = el.slope / kLn10 * d2ln + el.jH * e[ej];
        if (oj >= 0) sum += el.jOH * e[oj];
        d2[Index(u) * sv + v] = d2[Index(v) * sv + u] = sum;
      }
  }
}

void EmfBlock::Residuals() {
  for (int i = 0; i < n_; ++i) {
    const int t = emf_.titration[i];
    // Reading minus model, so a residual falls as f rises; this is where the minus signs in the
    // gradient of Evaluate come from.
    r_[i] = std::sqrt(w_[i]) * (emf_.E[i] - E0_[static_cast<std::size_t>(t)] - f_[i]);
  }
}

// E0 of every refined titration: the weighted mean of E - f, then robust
// passes with the Newton weights of the residuals (their fixed point is
// sum psi(r/sigma) sqrt(w) = 0 over the titration). Sets sigma when it is 0.
void EmfBlock::FitE0(double& sigma, double k) {
  const int T = emf_.titrations;
  auto refit = [&](bool robust) {
    double change = 0.0;
    for (int t = 0; t < T; ++t) {
      if (emf_.electrode[t].refineE0 != 1) continue;
      double num = 0.0, den = 0.0;
      for (int i = 0; i < n_; ++i) {
        if (emf_.titration[i] != t) continue;
        // The robust weights use the residuals of the previous pass, so r_ must already belong to
        // the current f_; the plain first call, with factor 1, sees to that.
        const double a = w_[i] * (robust ? NewtonWeight(r_[i], sigma, k) : 1.0);
        num += a * (emf_.E[i] - f_[i]);
        den += a;
      }
      // With E - f of 400 and 402 at weights 1 and 3, E0 becomes (400 + 1206) / 4 = 401.5. A
      // weight sum of 0 keeps the former value.
      const double E0 = den > 0.0 ? num / den : E0_[static_cast<std::size_t>(t)];
      change = std::fmax(change, std::fabs(E0 - E0_[static_cast<std::size_t>(t)]));
      E0_[static_cast<std::size_t>(t)] = E0;
    }
    Residuals();
    return change;
  };
  // Needed even when no E0 is refined, because it also computes r_ for the new f_. It uses no
  // scale, so it can run while sigma is still 0.
  refit(false);
  if (sigma == 0.0) {
    const int dof = std::max(1, emf_.dof);
    // A residual norm of 6 with 9 degrees of freedom starts the scale at 2. Since sigma is a
    // reference, the value reaches the owner of the scale.
    sigma = NormV(n_, r_.data()) / std::sqrt(static_cast<double>(dof));
  }
  // At k = DBL_MAX the fit is plain least squares and the weighted mean is already its exact
  // solution.
  if (refinedE0() == 0 || k == DBL_MAX) return;
  double wmax = 0.0;
  // A shift of E0 moves a weighted residual by the shift times sqrt(w), so the largest root turns
  // the change into the unit of sigma. A shift of 1e-9 at a largest weight of 4 counts as 2e-9.
  for (int i = 0; i < n_; ++i) wmax = std::fmax(wmax, std::sqrt(w_[i]));
  for (int pass = 0; pass < kE0Passes; ++pass)
    if (refit(true) * wmax <= kE0Tol * sigma) break;
}

double EmfBlock::Evaluate(const WorkingProblem& working, bool newton, double k, double& sigma, double dofBeta,
                          double* g, double* h, EquilibriumTally* tally) {
  const int sv = sv_;
  SolvePoints(working, newton, tally);
  // The weights need dE/dv and so can only be set after the points are solved. From then on they
  // stay frozen until EndInner, so that one inner minimisation works on one unchanging criterion.
  // With sigma_E = 0.1, dE/dv = 20 and sigma_v = 0.01 the weight is 1 / (0.01 + 0.04) = 20.
  if (!weightsSet_) {
    for (int i = 0; i < n_; ++i) w_[i] = 1.0 / (emf_.sigmaE * emf_.sigmaE + dEdv_[i] * dEdv_[i] * emf_.sigmaV * emf_.sigmaV);
    weightsSet_ = true;
  }
  double one = 1.0;
  // The final evaluation works at a scale of 1 held in a local, which leaves the caller's sigma
  // untouched.
  double& scale = final_ ? one : sigma;
  if (!final_ && !alone()) dofBeta_ = dofBeta;
  FitE0(scale, k);
  const RobustWeights weights(scale, k);
  double F = 0.0;
  for (int i = 0; i < n_; ++i) {
    F += scale * HuberRho(r_[i] / scale, k);
    nu_[i] = weights.Newton(r_[i]);
  }
  // Constant in the parameters: it enters the criterion but not g or h.
  F += dofBeta * scale;
  // dE0/d theta of each refined titration, the mean of df with the weights nu w.
  std::fill(dE0_.begin(), dE0_.end(), 0.0);
  // Because E0 is the mean of E - f, its true derivative is minus the mean stored here; Finish
  // applies the sign. The row of a given E0 stays 0, so its points keep their full derivative
  // below.
  for (int t = 0; t < emf_.titrations && sv > 0; ++t) {
    if (emf_.electrode[t].refineE0 != 1) continue;
    double den = 0.0;
    double* d = dE0_.data() + Index(t) * sv;
    for (int i = 0; i < n_; ++i) {
      if (emf_.titration[i] != t) continue;
      const double a = nu_[i] * w_[i];
      den += a;
      for (int u = 0; u < sv; ++u) d[u] += a * df_[Index(i) * sv + u];
    }
    if (den > 0.0)
      for (int u = 0; u < sv; ++u) d[u] /= den;
  }
  std::fill_n(g, sv, 0.0);
  std::fill_n(h, Index(sv) * sv, 0.0);
  std::vector<double>& jp = stepE_;  // sv scratch: the projected derivative of one point
  for (int i = 0; i < n_ && sv > 0; ++i) {
    const double* d = dE0_.data() + Index(emf_.titration[i]) * sv;
    // What a refitted E0 can absorb is removed: a derivative of 25 against a titration mean of 20
    // leaves 5, and a parameter that shifts all readings of the titration equally leaves 0.
    for (int u = 0; u < sv; ++u) jp[u] = df_[Index(i) * sv + u] - d[u];
    const double psi = HuberPsi(r_[i] / scale, k) * std::sqrt(w_[i]);
    const double a = nu_[i] * w_[i];
    for (int u = 0; u < sv; ++u) {
      g[u] -= psi * jp[u];
      for (int v = u; v < sv; ++v) {
        double term = a * jp[u] * jp[v];
        // The second derivative of E0 needs no term: it is the same for all points of a titration,
        // and FitE0 has made the sum of psi sqrt(w) over a refined titration 0 to within its
        // tolerance.
        if (newton) term -= psi * d2f_[(Index(i) * sv + u) * sv + v];
        h[Index(u) * sv + v] += term;
      }
    }
  }
  for (int u = 0; u < sv; ++u)
    for (int v = 0; v < u; ++v) h[Index(u) * sv + v] = h[Index(v) * sv + u];
  if (final_) std::copy_n(h, infoE_.size(), infoE_.begin());
  return F;
}

double EmfBlock::EndInner(double k) {
  double change = 0.0;
  // This goes before the weights because BlockScaleStep assigns change rather than raising it; run
  // later, it would discard the change of the weights. It uses the residuals of the last
  // evaluation, made with the old weights.
  if (!alone()) sigma_ = BlockScaleStep(sigma_, r_.data(), n_, k, dofBeta_, change);
  for (int i = 0; i < n_; ++i) {
    const double w = 1.0 / (emf_.sigmaE * emf_.sigmaE + dEdv_[i] * dEdv_[i] * emf_.sigmaV * emf_.sigmaV);
    // A weight going from 20 to 25 counts as 0.25. The new weights take effect at the next
    // evaluation.
    change = std::fmax(change, std::fabs(w - w_[i]) / w_[i]);
    w_[i] = w;
  }
  return change;
}

void EmfBlock::PseudoInverseStep(const double* H, const double* g, double* p) {
  const int sv = sv_;
  Tred(sv, H, stepD_.data(), stepE_.data(), stepZ_.data());
  ImTql(sv, stepD_.data(), stepE_.data(), stepZ_.data());
  double largest = 0.0;
  for (int a = 0; a < sv; ++a) largest = std::fmax(largest, std::fabs(stepD_[a]));
  // The eigenvalues of J^T J are the squares of J's singular values.
  const double cut = kStepSvTol * kStepSvTol * largest;
  std::fill_n(p, sv, 0.0);
  for (int a = 0; a < sv; ++a) {
    // Written as a negation so that NaN is skipped too; for a matrix of zeros the cut is 0,
    // nothing passes and the step is 0.
    if (!(stepD_[a] > cut)) continue;
    double zg = 0.0;
    for (int u = 0; u < sv; ++u) zg += stepZ_[Index(u) * sv + a] * g[u];
    for (int u = 0; u < sv; ++u) p[u] += stepZ_[Index(u) * sv + a] * zg / stepD_[a];
  }
}

void EmfBlock::Finish(WorkingProblem& working, double k) {
  const int sv = sv_, T = emf_.titrations;
  // Variance of each E0 from its readings, at the final (least-squares) residuals.
  double ssr = 0.0;
  // Has to be summed before r_ is set back to the loop's residuals further down.
  for (int i = 0; i < n_; ++i) ssr += r_[i] * r_[i];
  const double s2 = ssr / std::max(1, emf_.dof);
  for (int t = 0; t < T; ++t) {
    EmfElectrode& el = emf_.electrode[t];
    double sumW = 0.0;
    for (int i = 0; i < n_; ++i)
      if (emf_.titration[i] == t) sumW += w_[i];
    // A sum of squares of 56 with 28 degrees of freedom gives s2 = 2; ten readings of weight 20
    // then give a variance of 2 / 200 = 0.01.
    el.E0Var = el.refineE0 == 1 && sumW > 0.0 ? s2 / sumW : 0.0;
    // The minus sign comes from E0 being the mean of E - f, and ln 10 converts from natural to
    // decimal log parameters: a mean of 10 becomes -23.03.
    for (int u = 0; u < sv; ++u) emf_.E0Grad[Index(t) * sv + u] = -dE0_[Index(t) * sv + u] * kLn10;
  }
  // Back to the loop's E0 and residuals (the final evaluation is least squares).
  std::copy(loopE0_.begin(), loopE0_.end(), E0_.begin());
  std::copy(loopR_.begin(), loopR_.end(), r_.begin());
  if (alone()) {
    emf_.Scale = working.Scale;
    emf_.CovFactor = working.CovFactor;
  } else {
    emf_.Scale = sigma_;
    // Takes the restored loop residuals, which belong to sigma_ and k; those of the final
    // evaluation were made at a scale of 1.
    emf_.CovFactor = CovarianceFactor(r_.data(), n_, std::max(1, emf_.dof), k, sigma_);
    // Scaling the emf part this way lets the fit's single CovFactor serve the combined matrix.
    // With factors of 4 for the spectra and 1 for the emf, the emf information counts four times.
    // The result replaces the plain sum left by the final evaluation.
    const double ratio = working.CovFactor / emf_.CovFactor;
    for (std::size_t e = 0; e < infoS_.size(); ++e) working.InfoMat[e] = infoS_[e] + ratio * infoE_[e];
  }
  for (int i = 0; i < n_; ++i) {
    const int t = emf_.titration[i];
    for (int j = 0; j < s_; ++j)
      emf_.Conc[Index(i) * s_ + species_[static_cast<std::size_t>(j)]] = conc_[Index(i) * s_ + j];
    // Pairs the loop's E0 with f_ of the last evaluation, so the constants must not have moved
    // between the two.
    emf_.Ecalc[i] = E0_[static_cast<std::size_t>(t)] + f_[i];
    emf_.Resid[i] = r_[i];
    emf_.Weight[i] = w_[i];
    emf_.dEdv[i] = dEdv_[i];
  }
  for (int t = 0; t < T; ++t) emf_.electrode[t].E0 = E0_[static_cast<std::size_t>(t)];
}

double EvaluateWithEmf(bool newton, WorkingProblem& working, const EvalArgs& args, double* p, double* g, double* q,
                       EvalWork& work) {
  EmfBlock& e = *working.emf;
  const int sv = working.sv;
  double F = 0.0;
  if (!e.alone()) {
    F = newton ? EvalNewton(working, args, p, g, q, work) : EvalGN(working, args, p, g, work);
    // Must come before the emf matrix is added to InfoMat below.
    if (e.isFinal()) e.KeepSpectralInfo(working.InfoMat);
  } else {
    std::fill_n(g, sv, 0.0);
    std::fill_n(working.InfoMat, Index(sv) * sv, 0.0);
  }
  // A reference, because the first evaluation finds the scale at 0 and sets it through FitE0.
  double& sigma = e.alone() ? *args.sigma : e.ownSigma();
  const double dofBeta = e.alone() ? args.dofBeta : (e.isFinal() ? 1.0 : HuberBeta(args.k)) * std::max(1, e.dof());
  const double FE = e.Evaluate(working, newton, args.k, sigma, dofBeta, e.gE.data(), e.hE.data(), args.equilibrium);
  // Formed only after Evaluate, when the emf scale is no longer at its initial 0. Scales of 0.002
  // for the spectra and 0.5 for the emf give c = 0.004; the final evaluation adds the blocks
  // unweighted.
  const double c = e.alone() || e.isFinal() ? 1.0 : *args.sigma / sigma;
  F += c * FE;
  for (int u = 0; u < sv; ++u) g[u] += c * e.gE[u];
  for (Index x = 0; x < Index(sv) * sv; ++x) working.InfoMat[x] += c * e.hE[x];
  if (e.alone()) e.WriteProperty(working);
  if (sv > 0) {
    // The step left in p by the spectral evaluation ignores the emf, so it is computed again from
    // the summed gradient and matrix. Without parameters there is no step to take.
    if (newton)
      ModifiedNewtonStep(sv, working.InfoMat, g, p, q, work);
    else
      e.PseudoInverseStep(working.InfoMat, g, p);
  }
  return F;
}

double BlockScaleStep(double sigma, const double* r, int N, double k, double dofBeta, double& change) {
  const double next = ScaleFixedPoint(sigma, r, N, k, dofBeta);
  // Relative to the new scale: a step from 2 to 2.5 gives 0.2.
  change = std::fabs(next - sigma) / next;
  return next;
}

int EmfLinearCount(const WorkingProblem& working) {
  // Beside spectra the fitted E0 are already taken off the block's own dof, so counting them here
  // would charge them twice.
  return working.emf != nullptr && working.emf->alone() ? working.emf->refinedE0() : 0;
}

}  // namespace kvorn
