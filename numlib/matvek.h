/*
 * Matvek: plain numeric functions over flat arrays of doubles.
 *
 * Conventions shared by every function:
 *  - A matrix of r rows and c columns is r*c consecutive doubles stored row
 *    after row (row-major): element (i, j) is at index i*c + j. Dimensions are
 *    passed with every call; a diagonal matrix is passed as its diagonal.
 *  - Dimensions come first, then inputs, then outputs. Integers are 32-bit.
 *  - Sums of products start at 0.0 and add their terms in increasing index
 *    order unless a contract says otherwise.
 *  - Nothing validates its arguments; a dimension of 0 or less makes every
 *    loop over it do nothing. Numerical trouble (a pivot that is not positive,
 *    incompatible constraints) is reported only through the hook vkerr, after
 *    which the routine carries on with the values it has.
 *  - A routine that cannot obtain its work storage fills its outputs with NaN
 *    and returns. Nothing ever aborts or throws.
 *  - Blocks that cross between callers come from AllocMemory and go back
 *    through KillMemory only.
 */
#ifndef MATVEK_H
#define MATVEK_H

#if defined(MATVEK_BUILDING)
#define MATVEK_API __attribute__((visibility("default")))
#else
#define MATVEK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory blocks and the error hook ---------------------------------- */

/* A zero-filled, page-aligned block of at least size bytes taken from the
 * kernel's page allocator. size <= 0, or a request that cannot be met: NULL. */
MATVEK_API void* AllocMemory(int size);

/* Gives a block from AllocMemory back whole. Returns nonzero on success; NULL
 * or an address that AllocMemory did not hand out returns 0, changing nothing. */
MATVEK_API int KillMemory(void* block);

/* The error hook: called with code 2 and the routine's name when a
 * factorisation meets a pivot that is not positive or constraints are
 * incompatible. Does nothing. */
MATVEK_API void vkerr(int code, const char* routine);

/* ---- Vector operations (length n) --------------------------------------- */

/* c(i) = a(i) + b(i); c may be a or b. */
MATVEK_API void AddV(int n, const double* a, const double* b, double* c);
/* c(i) = a(i) - b(i); c may be a or b. */
MATVEK_API void SubV(int n, const double* a, const double* b, double* c);
/* v(i) = x + v(i), in place. */
MATVEK_API void AddVNum(int n, double* v, double x);
/* v(i) = x * v(i), in place. */
MATVEK_API void MultVNum(int n, double* v, double x);
/* target(i) = source(i) in increasing i; the two must not overlap. */
MATVEK_API void CopyV(int n, const double* source, double* target);
/* v(i) = x. */
MATVEK_API void InitV(int n, double* v, double x);
/* Sum of x(i)*y(i); 0.0 for n <= 0. */
MATVEK_API double ScalProd(int n, const double* x, const double* y);
/* sqrt of the sum of Sqr(v(i)), unscaled (overflows to Inf); 0.0 for n <= 0. */
MATVEK_API double NormV(int n, const double* v);
/* x * x. */
MATVEK_API double Sqr(double x);

/* ---- Matrix products (C must not overlap A or B) ------------------------ */

/* C = A*B: A m x p, B p x n, C m x n. Note the order m, n, p. */
MATVEK_API void MultMM(int m, int n, int p, const double* A, const double* B, double* C);
/* C = A*B^T: A m x p, B n x p, C m x n. */
MATVEK_API void MultMMt(int m, int p, int n, const double* A, const double* B, double* C);
/* C = A^T*B: A m x p, B m x n, C p x n. A may be B. */
MATVEK_API void MultMtM(int m, int p, int n, const double* A, const double* B, double* C);
/* C = A^T*B^T: A m x p, B n x m, C p x n. */
MATVEK_API void MultMtMt(int m, int p, int n, const double* A, const double* B, double* C);
/* y = A*x: A m x n, x n values, y m values; y must not overlap A or x. */
MATVEK_API void MultMV(int m, int n, const double* A, const double* x, double* y);
/* y = A^T*x: A m x n, x m values, y n values; y must not overlap A or x. */
MATVEK_API void MultMtV(int m, int n, const double* A, const double* x, double* y);
/* C = diag(d)*B (rows scaled): d m values, B and C m x n; C may be B. */
MATVEK_API void MultDM(int m, int n, const double* d, const double* B, double* C);
/* C = B*diag(d) (columns scaled): d n values, B and C m x n; C may be B. */
MATVEK_API void MultMD(int m, int n, const double* B, const double* d, double* C);
/* B = A^T: A m x n, B n x m; no transposition in place. */
MATVEK_API void Tran(int m, int n, const double* A, double* B);
/* Trace of the n x n matrix A; 0.0 for n <= 0. */
MATVEK_API double Tr(int n, const double* A);
/* Swaps rows r1 and r2 of a matrix with n columns (n = 1: two vector elements). */
MATVEK_API void ExchRow(int n, int r1, int r2, double* A);
/* Swaps columns c1 and c2 of the m x n matrix A. */
MATVEK_API void ExchCol(int m, int n, int c1, int c2, double* A);
/* New n x n block from AllocMemory with H(i,j) = x/(i+j+1); NULL for n <= 0 or
 * when the block cannot be had. The caller releases it with KillMemory. */
MATVEK_API double* Hillbert(int n, double x);

/* ---- Cholesky and L*D*L^T ----------------------------------------------- */
/* No pivoting. The factorisations read only the upper triangle of A with its
 * diagonal, leave it unchanged, and write the factor strictly below it, so
 * whatever the lower triangle held on entry has no effect. Inner sums start
 * from the stored element and subtract their products, over lower indices from
 * the highest down, in the back substitutions upwards. A factor is only good
 * for the solve of its own family.
 *
 * The longer contracts below, here and in the later sections, are laid out
 * alike: what the routine computes, then
 *  Shapes:      the arrays and their dimensions, and what is only read;
 *  Overwritten: what the routine writes, and with what;
 *  Trouble:     how the caller detects what went wrong (nothing is returned);
 *  Method:      (where it matters) work storage, scaling and tolerances. */

/* A = L*L^T.
 *  Shapes:      A n x n, its upper triangle with the diagonal read; d n values.
 *  Overwritten: A(j, i), j > i, receives L(j, i); d(i) = 1/L(i, i).
 *  Trouble:     a pivot that is not > 0 (or NaN) calls vkerr(2, "CholDet"),
 *               then the factorisation goes on: a zero pivot gives d(i) = Inf,
 *               a negative one NaN. */
MATVEK_API void CholDet(int n, double* A, double* d);
/* Solves A*X = B for the r columns of B with A and d as CholDet left them.
 *  Shapes:      A n x n, only its strict lower triangle read; d n values;
 *               B, X n x r.
 *  Overwritten: X; it may be the same array as B.
 *  Trouble:     nothing is detected; Inf or NaN in the factor reach X. */
MATVEK_API void CholSol(int n, int r, const double* A, const double* B, const double* d, double* X);
/* Inverse of the symmetric positive definite A in one array.
 *  Shapes:      A (n+1) x n; rows 0..n-1 hold the upper triangle of A with
 *               its diagonal (read, left unchanged).
 *  Overwritten: element (j+1, i) of the array, j >= i, receives
 *               inverse(A)(j, i): the lower triangle of the inverse with its
 *               diagonal, one row down (row n is written, row 0 only read).
 *  Trouble:     a pivot that is not > 0 (or NaN) calls vkerr(2,
 *               "cholinversion1"), then the inversion goes on with Inf or
 *               NaN. */
MATVEK_API void CholInv(int n, double* A);
/* A = L*D*L^T, L unit lower triangular.
 *  Shapes:      A n x n, its upper triangle with the diagonal read; d n values.
 *  Overwritten: A(j, i), j > i, receives L(j, i); d(i) = 1/D(i, i).
 *  Trouble:     D(i, i) not > 0 (or NaN) calls vkerr(2, "SymDet"), then the
 *               factorisation goes on, so that a nonzero negative pivot still
 *               gives a usable factor of an indefinite matrix; a zero pivot
 *               gives Inf. */
MATVEK_API void SymDet(int n, double* A, double* d);
/* Solves A*X = B for the r columns of B with A and d as SymDet left them.
 *  Shapes:      A n x n, only its strict lower triangle read; d n values;
 *               B, X n x r.
 *  Overwritten: X; it may be the same array as B.
 *  Trouble:     nothing is detected; Inf or NaN in the factor reach X. */
MATVEK_API void SymSol(int n, int r, const double* A, const double* B, const double* d, double* X);

/* ---- Symmetric eigenproblem --------------------------------------------- */
/* Householder reduction (Tred, Treds) to a tridiagonal T, then QL iteration
 * (Tql, Tqls with explicit shifts; ImTql, ImTqls with implicit shifts).
 *  Shapes:      d and e n values each; e may start at d + n (the two halves
 *               of one array of 2n values); z n x n.
 *  Trouble:     n < 1: nothing is written. A QL iteration gets at most 30
 *               sweeps per eigenvalue: when an eigenvalue has not converged by
 *               then (as with NaN input), it and all those not yet found are
 *               set to NaN (with their columns of z), the ones found stay in
 *               ascending order in front, and the call returns.
 *  Method:      none allocates. A matrix (Tred, Treds) or tridiagonal matrix
 *               (the QL routines) whose largest |element| lies outside
 *               [2^-433, 2^433] is worked on multiplied by the power of two
 *               that brings it inside, and d, e (e2 by the square) are
 *               multiplied back; z does not change with the scale; inside
 *               that range nothing is scaled. A Householder step is skipped
 *               when its sum of squares is <= 2^-970; the QL tests use the
 *               relative precision 2^-52. */

/* Reduction with the transformation to T = Q^T*A*Q.
 *  Shapes:      a n x n, only the upper triangle with the diagonal read, left
 *               unchanged; d, e, z as above.
 *  Overwritten: d: the diagonal of T; e[0] = 0, e[i] = T(i, i-1); z: Q. */
MATVEK_API void Tred(int n, const double* a, double* d, double* e, double* z);
/* Reduction without the transformation, in place.
 *  Shapes:      a n x n, upper triangle read; d, e, e2 n values each.
 *  Overwritten: the strict lower triangle of a holds the Householder vectors,
 *               its diagonal and strict upper triangle the input; d, e as Tred
 *               (e[i] may have the opposite sign); e2[i] = e[i]^2 from its sum
 *               of squares (0 where a step was skipped, e2[0] = 0). */
MATVEK_API void Treds(int n, double* a, double* d, double* e, double* e2);
/* QL with explicit shifts and eigenvectors.
 *  Shapes:      d: the diagonal of T; e: as Tred left it (e[0] ignored); z: Q
 *               from Tred (or the identity for T itself).
 *  Overwritten: d: the eigenvalues ascending (first of equal values first, no
 *               stable order); e destroyed; column k of z: the normalised
 *               eigenvector of d[k], signs as the rotations give them. */
MATVEK_API void Tql(int n, double* d, double* e, double* z);
/* As Tql, eigenvalues only: each is inserted into the ascending front of d as
 * it converges, a value after an equal earlier one. */
MATVEK_API void Tqls(int n, double* d, double* e);
/* QL with implicit shifts, arguments and results as Tql. */
MATVEK_API void ImTql(int n, double* d, double* e, double* z);
/* As ImTql, eigenvalues only, ordered by insertion as Tqls. */
MATVEK_API void ImTqls(int n, double* d, double* e);

/* ---- Singular value decomposition --------------------------------------- */

/* Singular value decomposition A = U*diag(q)*V^T by Householder
 * bidiagonalisation and implicitly shifted QR sweeps (Golub-Reinsch).
 *  Shapes:      a m x n (row-major, m >= n >= 1), only read; u m x m (row
 *               length m); v n x n; q n values.
 *  Overwritten: u is the working array: a is copied into its columns 0..n-1
 *               and reduced there. withu != 0: on return the full orthogonal
 *               U; columns 0..n-1 are the left singular vectors, columns
 *               n..m-1 complete the basis. withu == 0: u holds intermediate
 *               values of no use.
 *               v: withv != 0: V (orthogonal); withv == 0: neither read nor
 *               written.
 *               q: the singular values, >= 0 (a zero may come out as -0.0),
 *               not sorted: in the order of the diagonal of the bidiagonal
 *               form. Column k of U and of V belong to q[k].
 *  Trouble:     n < 1 or m < n returns without writing. At most 75 QR sweeps
 *               per singular value, after which that value and those not yet
 *               converged are NaN and the routine returns (NaN or Inf input
 *               ends this way). A work vector that cannot be had fills u
 *               (columns 0..m-1 with withu, else 0..n-1), v (with withv) and q
 *               with NaN.
 *  Method:      work: one vector of m doubles from AllocMemory. A matrix whose
 *               largest |element| lies outside [2^-433, 2^433] is decomposed
 *               multiplied by the power of two that brings it inside, and q
 *               multiplied back (U and V do not change with the scale);
 *               inside that range nothing is scaled. A Householder step whose
 *               sum of squares is below 2^-970 is skipped; elements of the
 *               bidiagonal form not above 2^-52 times its largest
 *               |q[i]| + |e[i]| count as zero. */
MATVEK_API void SVD(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv);
/* As SVD, but u is m x n (row length n) and receives only the n left singular
 * vectors; the work vector holds n doubles. Given the same a, SVD and SVDs
 * return the same q and V and the same first n columns of U. */
MATVEK_API void SVDs(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv);

/* ---- Least squares by SVD ----------------------------------------------- */

/* Prepares A*X ~ B by a singular value decomposition of A whose left-hand
 * transformations go into B (m < n allowed).
 *  Shapes:      ab max(m, n) rows of n + p doubles (row length n + p): on
 *               entry rows 0..m-1 hold [A | B] (A m x n, B m x p); rows
 *               m..n-1 (when m < n) are not read. q n values. p = 0 gives q
 *               and V only.
 *  Overwritten: ab[0..n-1][0..n-1] is V (orthogonal, column k belongs to
 *               q[k]) and columns n..n+p-1 of every row hold C = U^T*B for
 *               the full orthogonal U (rows m..n-1 of C, when m < n, start at
 *               0; rows n..m-1, when m > n, are the part of B outside the
 *               column space of A); the rest of ab is of no use.
 *               q: the singular values, >= 0 (a zero may be -0.0), not sorted.
 *  Trouble:     n < 1 or p < 0 returns without writing. At most 75 QR sweeps
 *               per singular value, after which that value and those not yet
 *               converged are NaN (NaN or Inf input ends this way). A work
 *               vector that cannot be had fills all max(m, n) rows of ab and q
 *               with NaN.
 *  Method:      work: n doubles from AllocMemory. Scaling and tolerances as in
 *               SVD; B is scaled on its own the same way and C scaled back. */
MATVEK_API void MinFit(int m, int n, int p, double* ab, double* q);
/* X = V*diag(q)^+*U^T*B, the minimum-norm least-squares solution of A*X ~ B,
 * computed with MinFit.
 *  Shapes:      A m x n, B m x p, both only read (any m >= 0); X n x p.
 *  Overwritten: X; p = 0 writes nothing.
 *  Trouble:     n < 1 or p < 0 returns without writing. Work storage that
 *               cannot be had (MinFit's included) fills X with NaN. A NaN
 *               singular value is divided by, so NaN reaches X.
 *  Method:      singular values <= tol (an absolute threshold) count as zero.
 *               Work: n + max(m, n)*(n + p) doubles from AllocMemory. */
MATVEK_API void LSQ(int m, int n, int p, const double* A, const double* B, double* X, double tol);

/* ---- Special functions and distributions -------------------------------- */

/* ln Gamma(x) by the Stirling series after an upward shift of x to at least 7
 * (absolute error up to about 2e-11; LogGamma(1) = LogGamma(2) = -6.06e-12).
 * 0 and negative whole numbers: +Inf; negative x where Gamma(x) < 0: NaN;
 * -Inf where the shifted product overflows with Gamma(x) > 0. NaN for NaN,
 * +Inf, and x so far below 0 that x + 1 == x. */
MATVEK_API double LogGamma(double x);
/* The point c with P(chi2_k <= c) = 0.95: the four- or five-digit table value
 * for 1 <= k <= 10, the Wilson-Hilferty approximation above (off in the second
 * decimal at k = 11); 0.0 for k <= 0. */
MATVEK_API double Chi(int k);
/* F with P(F(a, b) > F) = x, by bisection on the regularised incomplete beta
 * function until the probability is within 2^-23 of x (the tolerance is on the
 * probability, not on F). NaN for x outside (0, 1), a < 1 or b < 1, and when
 * the incomplete-beta series has not converged within 170 terms (odd a with
 * t = b/(b + a*F) close to 1, or a of several hundred). For a of about 15 and
 * more the series loses digits to cancellation. */
MATVEK_API double FPer(int a, int b, double x);

/* ---- Quadrature ---------------------------------------------------------- */

/* Composite Simpson rule for the integral of f over [a, b] on 2*m equal
 * subintervals (exact for cubics). Note the order: interval, count, integrand.
 * f is called exactly 2*m + 1 times: at the interior points in increasing order
 * (a + h, a + h + h, ..., formed by repeated addition of h = (b - a)/(2*m)),
 * then at a, then at b itself. m = 0: the result is Inf or NaN (a and b are
 * still evaluated); m < 0: only the ends, with the negative step. */
MATVEK_API double Simpson(double a, double b, int m, double (*f)(double));
/* Composite trapezoid rule on n equal subintervals of [a, b]; f is called at
 * the n - 1 interior points in increasing order (repeated addition of
 * h = (b - a)/n), then at a, then at b. n = 0 and n < 0 as for Simpson. */
MATVEK_API double Trapezoid(double a, double b, int n, double (*f)(double));

/* ---- Constrained least squares ------------------------------------------ */

/* x = argmin ||E*x - f|| subject to x >= 0.
 *  Shapes:      E m x n, f m values, both only read; x n values.
 *  Overwritten: x, always >= 0; n <= 0: x is not written; m <= 0: x = 0.
 *  Trouble:     work storage that cannot be had fills x with NaN. At most
 *               3*n passes of the outer loop; at the bound the current x is
 *               returned. A NaN in the data counts as not positive and cannot
 *               keep the loop going.
 *  Method:      active-set method whose subproblems LSQ solves with the
 *               absolute tolerance 10*2^-52 on the singular values. */
MATVEK_API void NNLS(int m, int n, const double* E, const double* f, double* x);
/* x = argmin ||x|| subject to G*x >= h.
 *  Shapes:      G m x n (m constraints), h m values, both only read; x n
 *               values.
 *  Overwritten: x; m <= 0: x = 0.
 *  Trouble:     when 1 - h^T*u vanishes to rounding (|.| <= 10*2^-52) the
 *               constraints are incompatible: vkerr(2, "ldp") and x filled
 *               with NaN. The relative accuracy falls like eps * ||x||^2 (for
 *               G and h of order 1), so a problem whose solution has a norm of
 *               about 2e7 or more is reported as incompatible. Work storage
 *               that cannot be had fills x with NaN.
 *  Method:      solved through the dual problem
 *               min ||[G^T; h^T]*u - (0, ..., 0, 1)||, u >= 0 (NNLS). */
MATVEK_API void LDP(int m, int n, const double* G, const double* h, double* x);
/* x = argmin ||E*x - f|| subject to G*x >= h.
 *  Shapes:      E m x n of full column rank with m >= n (as SVDs requires;
 *               neither is checked), f m values, G mc x n, h mc values, all
 *               only read; x n values.
 *  Overwritten: x; mc = 0: the least-squares solution.
 *  Trouble:     incompatible constraints: vkerr(2, "ldp") from LDP and x
 *               filled with NaN. A zero singular value of E gives Inf/NaN.
 *               Work storage that cannot be had fills x with NaN.
 *  Method:      turned into a least distance problem with E = U*diag(q)*V^T
 *               (SVDs) and solved by LDP. */
MATVEK_API void IELS(int m, int mc, int n, const double* E, const double* G, const double* f, const double* h, double* x);

#ifdef __cplusplus
}
#endif

#endif /* MATVEK_H */
