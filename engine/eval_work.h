// The work arrays of the evaluations, taken once per fit and reused by every
// evaluation of it, so that nothing is allocated or freed inside the
// minimisation loop. Each thread that fits needs a work record of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/equilibrium.h"
#include "engine/working_problem.h"

namespace kvorn {

// Work of the factor fit (FitFactors) for n points, l channels and svl fitted
// species.
struct FactorWork {
  FactorWork() = default;
  FactorWork(int n, int l, int svl);
  std::vector<double> kappa;  // l x n: the known part sum_{j >= svl} Conc_ij Part_jc
  std::vector<double> copy;   // l x n: residuals of the previous reweighting pass
  std::vector<double> U;      // n x svl: left singular vectors, then U diag(w^+)
  std::vector<double> V;      // svl x svl: right singular vectors
  std::vector<double> w;      // svl: singular values, then their reciprocals
  std::vector<double> a;      // svl: the factors of one channel
  std::vector<double> r0;     // n: weighted residual of the known part of one channel
  std::vector<double> e;      // svl: superdiagonal of the decomposition
  // The factor fit under bounds (non-negative factors), one channel at a time.
  std::vector<double> design;  // n x svl: the channel's weighted design matrix
  std::vector<double> x, z;    // svl: the feasible factors and the trial of the free set
  std::vector<int> free;       // svl: 1 where the factor is off its bound (or unbounded)
};

// Everything one evaluation (EvalGN or EvalNewton) of a problem of the given
// dimensions needs besides the problem itself. Sized by the constructor;
// the evaluations only read and write the elements.
struct EvalWork {
  // newton: also the arrays of the Newton evaluation.
  EvalWork(const WorkingProblem& working, bool newton);

  // Shared by both evaluations.
  EquilWorkspace equil;         // the equilibrium solver's scratch
  std::vector<double> lnK;      // s: conditional constants of one point
  std::vector<double> ainv;     // n blocks of m' x m': Ainv of every point
  std::vector<double> omega;    // l x n: square-root robust weights of the factor fit
  std::vector<double> X;        // l blocks of n x svl: M_c = (X_c^+)^T
  FactorWork factor;
  std::vector<double> B;        // s x m': VTot Ainv_i
  std::vector<double> D;        // s x sv: d ln c / d theta at one point

  // Gauss-Newton: the Jacobian is made and folded one channel at a time.
  std::vector<double> Dpoint;   // n blocks of s x sv: D_i = d ln c_i / d theta
  std::vector<double> Dcpoint;  // n blocks of s x sv: D_i[j][t] Conc_ij (channel by channel only)
  std::vector<double> Jblock;   // n x (sv + 1): one channel's weighted Jacobian rows and -omega r
  std::vector<double> P;        // sv x svl: derivative terms of one channel's factor fit
  std::vector<double> h;        // sv x svl: the projection of one channel
  std::vector<double> R;        // sv x (sv + 1): triangular factor of [J | -omega r] so far
  std::vector<double> Rsquare;  // sv x sv: its triangle, for the step's least squares
  std::vector<double> Rrhs;     // sv: its last column
  std::vector<double> lsqQ;     // sv: singular values of the step's least squares
  std::vector<double> lsqE;     // sv: its superdiagonal
  std::vector<double> lsqAB;    // sv x (sv + 1): its matrix and right-hand side

  // Either method when every channel weighs its rows alike (shared_row_weights.h);
  // na <= s absorbing species, width = na sv.
  int sharedSpecies = 0;             // na
  double sharedScale = 1.0;          // 2^e: T is held times it, the parts divided by it
  std::vector<int> absorbing;        // s: the species with a part in some channel, first na used
  std::vector<double> sharedPart;    // na x l: the parts of the absorbing species, scaled
  std::vector<double> stepWeight;    // n: square-root weight of each point's rows
  std::vector<double> rowWeight;     // n: a_i = stepWeight_i W_i
  std::vector<double> sharedT;       // n x width: weighted derivatives S_a, then projected T_a
  std::vector<double> sharedMtS;     // svl x width: M^T S
  std::vector<double> sharedK;       // n x sv svl: K_i[t][q] = Conc_iq D_i[q][t]
  std::vector<double> sharedPm;      // l x sv svl: the factor fit's derivative terms Pm_c
  std::vector<double> sharedWr;      // n: omega_i a_i r_ci of one channel
  std::vector<double> sharedPG;      // sv x svl: Pm_c M^T M of one channel
  std::vector<double> sharedRho;     // n x na: sum_c Part_ac (-omega_i r_ci)
  std::vector<double> sharedKP;      // na x sv svl: K^T (sum_c Part_ac v_c)  (Newton)
  std::vector<double> sharedKT;      // sv svl x width: K^T T  (Newton)
  std::vector<double> sharedKM;      // sv svl x svl: K^T M  (Newton)
  std::vector<double> sharedAmy;     // na x svl: sum_c Part_ac my_c  (Newton)
  std::vector<double> sharedPhi;     // sv x svl: my_c^T K^T M of one channel  (Newton)
  std::vector<double> sharedA, sharedB;  // sv x sv each: projection terms  (Newton)
  std::vector<double> gramTT;        // width x width: T^T T
  std::vector<double> gramMM;        // svl x svl: M^T M
  std::vector<double> partGram;      // na x na: sum_c Part_ac Part_bc
  std::vector<double> eigD, eigE;    // sv each: eigenvalues of J^T J and the reduction's off-diagonal
  std::vector<double> eigZ;          // sv x sv: eigenvectors of J^T J, one per column

  // Newton.
  std::vector<double> J;        // sv blocks of l x n: JJ_t[c][i]
  std::vector<double> E;        // sv x sv x s: second derivatives of the concentrations at one point
  std::vector<double> w;        // l x n: Newton weights
  std::vector<double> v;        // l x n: projected residual
  std::vector<double> my;       // l x svl: M_c^T y, y = w W r
  std::vector<double> K;        // sv blocks of n x svl: K_t[i][q] = Conc_iq D_i[q][t]
  std::vector<double> H;        // sv x sv: the Hessian (upper triangle)
  std::vector<double> Jc;       // sv: first derivatives of the model at one point and channel
  std::vector<double> pv;       // s x n: sum_c Part_jc v_ci of every point
  std::vector<double> wr;       // svl x n: sum_c omega_ci r_ci my_cq of every point
  std::vector<double> hT, kT, eT, mb;  // sv x svl each: per-channel projections (see EvalNewton)
  std::vector<double> kap, b;          // sv x n each: K_t my and omega W JJ_t of one channel

  // The modified Newton step (ModifiedNewtonStep): the Hessian's eigenpairs,
  // the matrix it is solved with and the direction of negative curvature.
  std::vector<double> d;        // sv: eigenvalues of H (ascending), then their absolute values
  std::vector<double> ev;       // sv: off-diagonal of H's tridiagonal reduction
  std::vector<double> Z;        // sv x sv: eigenvectors of H, one per column
  std::vector<double> T;        // sv x sv: Z diag(|d|)
  std::vector<double> Ht;       // sv x sv: H, or Z diag(|d|) Z^T where H is indefinite; then its L D L^T factors
  std::vector<double> piv;      // sv: the pivots of that factorisation
  std::vector<double> z0;       // sv: the eigenvector of the most negative eigenvalue (the curvature direction)
};

}  // namespace kvorn
