// The problem in the form the minimiser and the evaluations work on: natural
// logarithms, square roots of the weights, channel rows for the measurements,
// the species with fitted intensity factors first, and the stoichiometry split
// by the kind of component. The fit preparation (engine/prepare.h) builds it
// as a view over the client's arrays, which it has put into this form; the
// names say which form each array is in, so a function that expects the
// working form takes this type and cannot be handed the client's record.
#pragma once

#include <cstdint>

namespace kvorn {

class EmfBlock;

struct WorkingProblem {
  std::int32_t s;     // species, in working order (the species of UP first)
  std::int32_t mTot;  // components whose totals are given: m - su (columns of VTot and TCTot)
  std::int32_t su;    // components whose free concentration is given (columns of VFree and TCFree)
  std::int32_t sv;    // refined parameters (length of UC, order of VC and InfoMat)
  std::int32_t n;     // experimental points
  std::int32_t l;     // channels measured at every point
  std::int32_t svl;   // species 0..svl-1 have their intensity factors fitted linearly

  const double* VTot;    // s x mTot, stoichiometry of the components with given totals, in component order
  const double* VFree;   // s x su or null (su == 0), stoichiometry of the components of UV, in the order of UV
  const double* TCTot;   // n x mTot, mol/l: total concentrations
  const double* TCFree;  // n x su or null (su == 0), mol/l: the given free concentrations
  const double* VC;      // sv x sv, maps the working parameters onto the log constants of the refined species
  double* LnBeta;        // s, natural-log formation constants; LnBeta[UC[t]] is parameter t, moved by the minimiser
  const double* LnBPart;  // s or null (sv == 0), natural-log offset of each refined species' log constant
  const double* PropByChannel;   // l x n, the measured property, row c holds channel c
  const double* SqrtWByChannel;  // l x n, square roots of the weights, 1/(property unit)
  double* ResidByChannel;        // l x n, output: weighted residuals (Prop - model) sqrt(W)
  double* Conc;      // n x s, mol/l, output: species concentrations (activities when the correction applies)
  double* MolConc;   // n x s or null, mol/l, output: molar concentrations under the activity correction
  double* Part;      // s x l, intensity factors (property per mol/l); rows 0..svl-1 are output
  double* InfoMat;   // sv x sv or null (sv == 0), output: J^T J (Gauss-Newton) or the Hessian (Newton)
  const double* Vol;           // n x l (point rows) or null, volume factor of point i at Vol[i*l]
  const std::int32_t* Face;    // s or null, class code of each species for the volume correction
  const std::int32_t* UC;      // sv, ascending indices of the refined species in working order
  const double* Charge;        // s or null, charge of each species (activity correction)
  double Pa;                   // first coefficient of the activity-coefficient formula, (l/mol)^(1/2)
  double Pb;                   // second coefficient of the activity-coefficient formula, (l/mol)^(1/2)
  std::int32_t Act;            // 1: activity correction asked for (applied by the Newton method only)

  // Outputs of the minimiser, copied into the client's record when the fit ends.
  std::int32_t Term = 0;   // termination code (TermCode); kTermRunning while the fit runs
  double Crit = 0.0;       // criterion at the returned parameters (dimensionless weighted units)
  double Scale = 0.0;      // scale sigma of the robust criterion, in weighted-residual units
  double CovFactor = 0.0;  // variance factor of the covariance of the constants

  // The potentiometric block of the task (engine/emf_block.h), or null: a
  // task without emf data is evaluated by the spectral path alone.
  EmfBlock* emf = nullptr;

  // s or null, working order: nonzero where the species' fitted intensity
  // factors (rows 0..svl-1 of Part) are held at 0 or above.
  const std::int32_t* NonNeg = nullptr;
};

// True when some fitted intensity factor is held at 0 or above: every
// channel then has a factor fit (and a design matrix) of its own.
inline bool FactorsBounded(const WorkingProblem& pr) {
  if (pr.NonNeg == nullptr) return false;
  for (int q = 0; q < pr.svl; ++q)
    if (pr.NonNeg[q] != 0) return true;
  return false;
}

}  // namespace kvorn
