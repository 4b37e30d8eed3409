// Equilibrium concentrations of one point and their sensitivities to the
// refined parameters. All logarithms natural; the fit's reduced component set
// (m' components with given totals, columns of VTot) throughout.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/working_problem.h"

namespace kvorn {

// Scratch storage of the solver, sized once per evaluation and reused for
// every point, so that the per-point path allocates nothing.
struct EquilWorkspace {
  EquilWorkspace() = default;
  EquilWorkspace(int m, int s) { Resize(m, s); }
  void Resize(int m, int s);
  std::vector<double> A;    // m x m mass-balance matrix, its Cholesky factor below the diagonal
  std::vector<double> d;    // m, the diagonal of that factor
  std::vector<double> rhs;  // m
  std::vector<double> x;    // m
  std::vector<double> t;    // s
  std::vector<double> lnK;  // s, conditional constants with the activity shift
  std::vector<double> sens; // sv x m, mass-balance sums of the sensitivities
  std::vector<unsigned char> gone;    // m, 1: the component's total is 0 and no species holds it negatively
  std::vector<unsigned char> absent;  // s, 1: the species holds a gone component (its concentration is 0)
};

// CompSpecies[a], a < m': the first species whose row of VTot (s x m') is the
// unit vector of column a. A component without such a species gets -1.
void BuildCompSpecies(int s, int m, const double* VTot, std::int32_t* compSpecies);

// Conditional natural-log constants of point i into lnK (s values): refined
// constants through VC and BPart, the free-concentration components through
// VFree and TCFree, and the volume correction with Vol[i*l] and Face.
// Reads the problem in its working form (during the fit). The volume
// correction needs Face and a species for every component (compSpecies[a]
// >= 0), which the task is checked for before the fit; without Face nothing
// is corrected, and a component without its species counts as not of class 2.
void ConditionalLogK(const WorkingProblem& working, const std::int32_t* compSpecies, int i, double* lnK);

// Solves the mass balances of one point. c: s concentrations, start values on
// entry (warm start; when one of them is not a finite positive number, all
// start from the point's largest total instead), result on exit; lnK: s
// conditional constants; VTot s x m;
// T: m totals; Ainv: m x m output, inverse of the mass-balance matrix of the
// last Newton step. A component whose total is 0 and that no species holds
// with a negative coefficient is gone: every species holding it is absent,
// its concentration exactly 0, and the point is solved on the other
// components and species (the row and column of a gone component in that
// matrix are those of the identity, so that the derivatives of ConcSens are
// those of the remaining components, and 0 for an absent species' c).
// At most 50 iterations; the solve has converged when the
// change measure sum_j |t_j c_j| of a Newton step is at most
// s * 2^-26 * max_a |T_a| (relative to the point's largest total). A change
// measure that is not a number ends the solve early and leaves NaN in c (a
// concentration that a step makes zero or negative becomes 2^-52 of its value
// before the step). Returns
// the iteration count when the solve converged, minus the iteration count
// when it did not (the limit was reached, or NaN met). ws is resized only if
// it is too small for m and s.
int SolveEquil(int m, int s, double* c, const double* lnK, const double* VTot, const double* T,
               double* Ainv, EquilWorkspace& ws);

// The largest mass-balance error of one point, max_a |T_a - sum_j VTot[j][a]
// c_j|, over the largest |T_a| (the error itself when every total is 0); NaN
// when a concentration is not a number.
double MassBalanceError(int m, int s, const double* VTot, const double* c, const double* T);

// The activity correction of point i (Newton evaluation with Act == 1):
// solves into row i of MolConc, iterates the ionic strength (at most 50
// passes), and writes the activities into row i of Conc. Ainv of the last
// solve. The charge of component a is Charge[compSpecies[a]]. Returns
// whether the last solve converged.
bool SolveWithActivity(const WorkingProblem& working, const std::int32_t* compSpecies, int i, const double* lnK,
                       double* Ainv, EquilWorkspace& ws);

// D (s x sv) = d ln c_j / d theta_t at fixed totals. B = VTot * Ainv (s x m).
// cMass: the s concentrations that enter the mass balances (MolConc row with
// the activity correction, Conc row otherwise). The scratch is taken from ws
// (grown once to sv x m and then reused).
void ConcSens(int s, int m, int sv, const double* B, const double* VC, const double* VTot,
              const double* cMass, double* D, const std::int32_t* UC, EquilWorkspace& ws);

// E[(t*sv + u)*s + j] = d^2 c_j / d theta_t d theta_u for u >= t (entries with
// u < t are not written). c: the s values whose derivatives are taken (the
// activities with the correction); cMass as for ConcSens; D from ConcSens.
// The scratch is taken from ws, as for ConcSens.
void ConcSens2(int s, int m, int sv, const double* B, const double* VC, const double* VTot,
               const double* c, const double* cMass, const double* D, double* E, const std::int32_t* UC,
               EquilWorkspace& ws);

}  // namespace kvorn
