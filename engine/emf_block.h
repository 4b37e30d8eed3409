// Potentiometric data: the emf of an electrode read at every point of one or
// more titrations, fitted on its residuals
//   E_calc = E0 + slope log10[X] + jH [X] + jOH [OH]
// with [X] the free concentration of the electrode's component from the same
// equilibrium solver as the spectra. E0 of each titration is given or fitted
// linearly (projected out, as the intensity factors are); the weight of each
// reading is 1 / (sigmaE^2 + (dE/dv)^2 sigmaV^2), dE/dv the slope of the
// model against the delivered volume.
//
// The emf either are the task's property (`alone`: the fit problem then
// holds the emf points, one channel, no intensity factors) or a block of
// their own beside the spectra, sharing the constants: the criterion is the
// sum over the blocks, each weighed by its own robust scale.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/eval_work.h"
#include "engine/evaluate.h"
#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "engine/robust.h"
#include "engine/working_problem.h"

namespace kvorn {

// The electrode of one titration.
struct EmfElectrode {
  std::int32_t species;    // species (client order) whose free concentration the electrode reads: a component's free species
  std::int32_t hydroxide;  // species (client order) of the jOH term, or -1 (jOH then 0)
  double E0;               // emf unit: the standard potential; in: given value or start; out: fitted value when refined
  std::int32_t refineE0;   // 1: E0 fitted linearly from the readings of this titration; 0: given
  double slope;            // emf unit per decade of the free concentration, not 0
  double jH;               // emf unit per mol/l: junction term of the electrode's own species
  double jOH;              // emf unit per mol/l: junction term of the hydroxide species
  double E0Var;            // out: variance of E0 from the readings alone (the constants held), emf unit^2; 0 when given
};

// The emf data of a task in the client's form: the points of every
// potentiometric titration in titration order. Pointers are borrowed.
struct EmfProblem {
  std::int32_t n = 0;           // emf points
  std::int32_t titrations = 0;  // electrodes (potentiometric titrations)
  const double* TC = nullptr;   // n x m (m of the fit problem), mol/l: totals, free concentrations for UV components
  const double* dTdv = nullptr; // n x m, mol/l per volume unit: slope of each total against the delivered volume
  const double* E = nullptr;    // n, emf unit: the readings
  const std::int32_t* titration = nullptr;  // n: the titration (electrode) of each point
  EmfElectrode* electrode = nullptr;        // titrations
  double sigmaE = 1.0;          // emf unit, > 0: standard deviation of a reading
  double sigmaV = 0.0;          // volume unit, >= 0: standard deviation of a delivered volume
  std::int32_t alone = 0;       // 1: the emf are the fit problem's property (its n = this n, l = 1, svl = 0)

  // Outputs, filled when the fit ends (client species order).
  double* Conc = nullptr;    // n x s, mol/l: species concentrations at the emf points
  double* Ecalc = nullptr;   // n, emf unit: the model
  double* Resid = nullptr;   // n: weighted residuals (E - Ecalc) sqrt(weight), of the last loop evaluation
  double* Weight = nullptr;  // n, 1/emf unit^2: the weights of the last inner minimisation
  double* dEdv = nullptr;    // n, emf unit per volume unit: slope of the model against the delivered volume
  double* E0Grad = nullptr;  // titrations x sv: d E0 / d parameter (decimal log units); 0 rows when E0 is given
  double Scale = 0.0;        // robust scale of the emf block (weighted units); the fit's own scale when alone
  double CovFactor = 0.0;    // variance factor of the emf block alone, decimal-log units (as FitProblem::CovFactor)
  std::int32_t dof = 0;      // degrees of freedom of the emf block: n - fitted E0 (- sv when alone)
};

// Refuses emf data the block cannot index safely, with std::invalid_argument:
// n < 1, a titration index out of range, an electrode species out of range
// or not a component with a given total, a slope of 0 or not finite, a
// refined E0 without a point of its own, a reading that is not a number,
// sigmaE <= 0 or sigmaV < 0, and, alone, a fit problem that is not n x 1
// without intensity factors.
void CheckEmfProblem(const FitProblem& problem, const EmfProblem& emf);

// The working block of the emf data during a fit: the points in the
// engine's component split, the concentrations in working species order,
// the frozen weights, the scale and its state. Made by the fit preparation
// after the problem is in its working form; the minimiser reaches it
// through WorkingProblem::emf.
class EmfBlock {
 public:
  // species: the client's index of each working species (s values).
  EmfBlock(EmfProblem& emf, const FitProblem& problem, const WorkingProblem& working, std::vector<int> species);

  // One evaluation of the block at working.LnBeta, summed into the
  // evaluation the minimiser made of the spectra (see EvaluateWithEmf).
  // Returns the block's criterion at its own scale; writes gE (sv) and hE
  // (sv x sv, both triangles) of that criterion.
  double Evaluate(const WorkingProblem& working, bool newton, double k, double& sigma, double dofBeta,
                  double* gE, double* hE, EquilibriumTally* tally);

  // The end of an inner minimisation: the scale of the block (when it has
  // its own: the fixed-point step over its own residuals, see
  // BlockScaleStep) and the weights from the last evaluation's model.
  // Returns the largest relative change of either.
  double EndInner(double k);

  // Before the final evaluation: plain least-squares weights.
  void BeginFinal();
  // After it: combines the information matrices (with spectra), sets the
  // covariance factors and writes the outputs into the client's record.
  void Finish(WorkingProblem& working, double k);

  bool alone() const { return emf_.alone == 1; }
  int refinedE0() const;
  bool isFinal() const { return final_; }
  double sigma() const { return sigma_; }
  double dofBeta() const { return dofBeta_; }
  void KeepSpectralInfo(const double* info);
  int dof() const { return emf_.dof; }
  // Emf as the property: the weighted residuals into ResidByChannel (one
  // channel) and the concentrations into Conc.
  void WriteProperty(WorkingProblem& working) const;

 private:
  void SolvePoints(const WorkingProblem& working, bool newton, EquilibriumTally* tally);
  void FitE0(double& sigma, double k);
  void Residuals();

  EmfProblem& emf_;
  WorkingProblem view_;           // the emf points as a working problem (totals, conditional constants)
  std::vector<int> species_;      // s: client index of each working species
  std::vector<int> el_, oh_;      // titrations: working species of the electrode and of the hydroxide (-1: none)
  int s_, m_, sv_, n_;
  std::vector<double> TCTot_, TCFree_, dTdv_;  // n x mTot, n x su, n x mTot
  std::vector<double> conc_;      // n x s, working species order
  std::vector<std::int32_t> comp_;
  std::vector<double> lnK_, ainv_, B_, D_, E2_;
  EquilWorkspace ws_;
  std::vector<double> f_;         // n: slope log10 [X] + junction terms
  std::vector<double> df_;        // n x sv: d f / d theta (natural-log parameters)
  std::vector<double> d2f_;       // n x sv x sv (Newton)
  std::vector<double> dEdv_;      // n
  std::vector<double> w_;         // n: weights
  std::vector<double> r_;         // n: weighted residuals
  std::vector<double> nu_;        // n: robust weights of the last evaluation
  std::vector<double> E0_;        // titrations
  std::vector<double> dE0_;       // titrations x sv
  std::vector<double> infoS_, infoE_;  // sv x sv: the final information of the spectra and of the emf
  std::vector<double> loopE0_, loopR_; // E0 and residuals of the loop, kept over the final evaluation
  std::vector<double> stepD_, stepE_, stepZ_;  // sv, sv, sv x sv: the pseudo-inverse step

 public:
  std::vector<double> gE, hE;     // sv, sv x sv: the block's gradient and information of one evaluation
  double& ownSigma() { return sigma_; }
  void PseudoInverseStep(const double* H, const double* g, double* p);

 private:
  bool weightsSet_ = false;
  bool final_ = false;
  double sigma_ = 0.0;            // own scale (with spectra)
  double dofBeta_ = 0.0;
};

// The evaluation hook of the minimiser for a problem with emf data
// (working.emf set): the spectral evaluation (skipped when the emf are the
// property), the emf block summed into the criterion, gradient and
// information matrix (weighed by the ratio of the scales), and the step
// taken again from the sums: the Gauss-Newton step (newton false) from the
// pseudo-inverse of J^T J, the Newton step by ModifiedNewtonStep.
double EvaluateWithEmf(bool newton, WorkingProblem& working, const EvalArgs& args, double* p, double* g, double* q,
                       EvalWork& work);

// The scale of one block of a fit with spectra and emf at the end of an
// inner minimisation: Huber's fixed-point step over the block's own
// residuals. The blocks share the constants, each weighed by the ratio of
// the scales, so neither block's criterion need fall from one inner
// minimisation to the next, and the safeguard of UpdateScale (the step only
// while the criterion falls, else halfway back) would hold a scale short of
// its fixed point. Writes the relative change into `change`.
double BlockScaleStep(double sigma, const double* r, int N, double k, double dofBeta, double& change);

// The degrees of freedom the emf take from the fit problem's own: the fitted
// E0 when the emf are the property, else 0.
int EmfLinearCount(const WorkingProblem& working);

}  // namespace kvorn
