// The three records that carry a fit from the task object through the engine
// and back to the report. Plain structs; fields in their fixed order.
#pragma once

#include <cstdint>

namespace kvorn {

// Termination codes left in FitProblem::Term.
enum TermCode : std::int32_t {
  kTermRunning = 0,   // not terminated (only during the fit, or IterMax 0)
  kTermGradient = 1,  // relative gradient <= GradTol
  kTermStep = 2,      // relative step <= StepTol
  kTermIterLimit = 3, // IterMax reached
  kTermLineSearch = 4 // line search found no acceptable point above MinStep
};

// The chemical model, the experiment and the results the engine leaves.
// Pointers are borrowed: the task object owns the inputs, Run the outputs.
// Layouts at the interface (on entry and as left for the report):
//   V s x m, VC sv x sv, Beta s, Prop n x l, Resid n x l, TC n x m,
//   Conc n x s, MolConc n x s, Part s x l, W n x l, InfoMat sv x sv,
//   Vol n x l (factor of point i at Vol[i*l]; null: no volume correction),
//   Face s (null allowed), UC sv, UV su, UP svl (ascending 0-based indices),
//   BPart s (null allowed when sv == 0), Charge s (null unless Act == 1).
// During the fit (between preparation and undo) Beta and BPart are natural
// logs, Prop/W/Resid are l x n with W the square roots of the weights, the
// species of UP stand first, and m is m' = m - su.
struct FitProblem {
  std::int32_t s, m, sv, n, l, svl, su;
  double* V;
  double* VC;
  double* Beta;
  double* Prop;
  double* Resid;
  double* TC;
  double* Conc;
  double* MolConc;
  double* Part;
  double* W;
  double* InfoMat;
  double* Vol;
  std::int32_t* Face;
  std::int32_t* UC;
  std::int32_t* UV;
  std::int32_t* UP;
  double* BPart;
  std::int32_t Term;
  double Crit;
  double Scale;
  double CovFactor;
  double Pa;
  double Pb;
  double* Charge;
  std::int32_t Act;
};

// Settings of the minimiser.
struct FitOptions {
  std::int32_t IterMax;
  std::int32_t Metric;  // percent of outliers, 0..100; 0: least squares
  std::int32_t Method;  // 1: Gauss-Newton, any other value: Newton
  double GradTol;
  double MinStep;
  double MaxStep;
  double TypeX;
  double TypeF;
  double StepTol;
  double Alpha;
};

// What the fit preparation builds for the minimiser.
//   VTot s x m' (columns of V for components not in UV, in component order)
//   VFree s x su (columns of V for the components in UV; null when su == 0)
//   TCTot n x m', TCFree n x su (null when su == 0)
struct FitContext {
  FitProblem* Problem;
  FitOptions* Options;
  double* VTot;
  double* VFree;
  double* TCTot;
  double* TCFree;
};

}  // namespace kvorn
