// The Gauss-Newton step when every channel weighs its rows alike.
//
// When each point's row of the weighted Jacobian carries the same weight in
// every channel (the measurement weights, the factor fit's weights and the
// step's weights the same for all channels, as in least squares without
// outliers and with the weights of a row shared by its channels), every
// channel has the same projection, and its weighted Jacobian is
//
//   J_c = sum_a Part_ac T_a + M Pm_c^T,
//
// with T_a = (I - X X^+) (a S_a) the projected, weighted derivatives of
// absorbing species a (n x sv, one block per species, the same for every
// channel), M = (X^+)^T the factor fit's pseudo-inverse (n x svl) and Pm_c
// (sv x svl) the derivative terms of channel c's factor fit. Since
// M^T T_a = 0 and M^T (omega r_c) = 0 (omega r_c is the factor fit's residual),
//
//   J^T J = sum_ab (sum_c Part_ac Part_bc) T_a^T T_b + sum_c Pm_c M^T M Pm_c^T,
//   g     = sum_a T_a^T (sum_c Part_ac (-omega r_c)),
//
// in O(n (s sv)^2 + n l (s + sv svl)) instead of the O(n l sv (sv + svl + s))
// of the Jacobian taken channel by channel. The step comes from the eigenvalues of J^T J: sqrt(lambda) are the
// singular values of J, and those not above the step's tolerance
// (0.0001 |J|_F) are dropped, as in the least squares on J.
//
// Rounding: the gradient and the information matrix are the sums of the
// channel-by-channel evaluation taken in another order (they agree to the
// rounding of their terms); the step agrees to about the rounding of the
// information matrix times the square of the condition number kept.
#pragma once

#include "engine/eval_work.h"
#include "engine/working_problem.h"

namespace kvorn {

// Singular values of the weighted Jacobian not above this share of its norm
// (Frobenius) are dropped in the Gauss-Newton step.
inline constexpr double kStepSvTol = 0.0001;

// True when the rows of point i carry one weight in every channel: W_ci and
// the step's square-root weights SqrtWeight(Resid_ci, sigma, k) equal bit for
// bit to channel 0's, finite, and (svl > 0) the factor fit's weights omega
// (l x n) equal to the step's. Reads Resid, W and omega; writes nothing.
bool RowWeightsShared(const WorkingProblem& pr, double sigma, double k, const double* omega);

// The weights of the rows (from channel 0's residuals), the absorbing
// species and their scaled parts, for the evaluation that follows.
void BeginSharedRows(const WorkingProblem& pr, double sigma, double k, EvalWork& work);

// Row i of the weighted derivatives S_a[i][t] = a_i D_i[j_a][t] Conc_ij_a and
// of K_i[t][q] = Conc_iq D_i[q][t], from D = d ln c_i / d theta (s x sv).
void SharedPointRows(const WorkingProblem& pr, int i, const double* D, EvalWork& work);

// The Gauss-Newton step p (sv), the gradient g = J^T (-omega r) (sv) and the
// information matrix J^T J (pr.InfoMat, sv x sv) of an evaluation whose row
// weights RowWeightsShared accepted, from the point sensitivities in
// work.Dpoint and the pseudo-inverse M of channel 0 in work.X. Reads Conc,
// Part, Resid and W; leaves Resid unchanged.
void SharedWeightsGaussNewtonStep(WorkingProblem& pr, double sigma, double k, double* p, double* g, EvalWork& work);

// The Newton evaluation's gradient g (sv) and the terms of its Hessian that
// sum over the channels, added to the upper triangle of H (sv x sv): the
// Gauss-Newton part J^T J (also left whole in pr.InfoMat) and, with fitted
// factors, the derivative terms of the projection. Needs BeginSharedRows,
// SharedPointRows for every point, and the Newton evaluation's projected
// residual v (l x n) and M_c^T y (l x svl) in work.v and work.my.
void SharedWeightsNewtonTerms(WorkingProblem& pr, double* g, double* H, EvalWork& work);

}  // namespace kvorn
