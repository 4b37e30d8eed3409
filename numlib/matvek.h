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

/* A = L*L^T from the upper triangle of the n x n A (left unchanged); L below
 * the diagonal of A, d(i) = 1/L(i,i). A pivot <= 0 or NaN: vkerr(2, "CholDet"),
 * then goes on. */
MATVEK_API void CholDet(int n, double* A, double* d);
/* Solves A*X = B (B, X n x r) with A, d from CholDet. X may be B. */
MATVEK_API void CholSol(int n, int r, const double* A, const double* B, const double* d, double* X);
/* A: (n+1) x n array, upper triangle of A in rows 0..n-1 (unchanged). On
 * return element (j+1, i), j >= i, holds inverse(j, i). Pivot trouble:
 * vkerr(2, "cholinversion1"). */
MATVEK_API void CholInv(int n, double* A);
/* A = L*D*L^T from the upper triangle (unchanged); unit L below the diagonal,
 * d(i) = 1/D(i,i). D(i,i) <= 0 or NaN: vkerr(2, "SymDet"), then goes on. */
MATVEK_API void SymDet(int n, double* A, double* d);
/* Solves A*X = B (B, X n x r) with A, d from SymDet. X may be B. */
MATVEK_API void SymSol(int n, int r, const double* A, const double* B, const double* d, double* X);

/* ---- Symmetric eigenproblem --------------------------------------------- */

/* Householder tridiagonalisation of the n x n symmetric a (upper triangle
 * read, a unchanged): d diagonal, e[0] = 0 and e[i] = T(i, i-1), z the
 * orthogonal Q with Q^T*A*Q = T. e may be d + n. */
MATVEK_API void Tred(int n, const double* a, double* d, double* e, double* z);
/* As Tred without Q; a is overwritten (Householder vectors below the
 * diagonal), e2[i] = e[i]^2. */
MATVEK_API void Treds(int n, double* a, double* d, double* e, double* e2);
/* QL with explicit shifts: eigenvalues of the tridiagonal (d, e) into d,
 * ascending; z (Q from Tred, or I) receives the eigenvectors as columns; e is
 * destroyed. At most 30 sweeps per eigenvalue; values not converged: NaN. */
MATVEK_API void Tql(int n, double* d, double* e, double* z);
/* As Tql, eigenvalues only. */
MATVEK_API void Tqls(int n, double* d, double* e);
/* QL with implicit shifts, as Tql. */
MATVEK_API void ImTql(int n, double* d, double* e, double* z);
/* As ImTql, eigenvalues only. */
MATVEK_API void ImTqls(int n, double* d, double* e);

/* ---- Singular value decomposition --------------------------------------- */

/* A = U*diag(q)*V^T for the m x n a (m >= n >= 1; only read). u: m x m
 * (full orthogonal U), v: n x n, q: n unsorted singular values. withu/withv
 * nonzero ask for U/V. n < 1 or m < n: returns without writing. */
MATVEK_API void SVD(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv);
/* As SVD with u of m x n (the left singular vectors only). */
MATVEK_API void SVDs(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv);

/* ---- Least squares by SVD ----------------------------------------------- */

/* ab: max(m, n) rows of n + p, [A | B] in rows 0..m-1. On return the leading
 * n x n block holds V, columns n.. hold U^T*B; q the n singular values. */
MATVEK_API void MinFit(int m, int n, int p, double* ab, double* q);
/* X (n x p) = minimum-norm least-squares solution of A*X ~ B (A m x n,
 * B m x p), singular values <= tol treated as zero. */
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

/* x (n values) = argmin ||E*x - f|| subject to x >= 0; E: m x n, f: m values,
 * both only read. Active-set method whose subproblems LSQ solves with the
 * absolute tolerance 10*2^-52 on the singular values. At most 3*n passes of the
 * outer loop; at the bound the current x (always >= 0) is returned. A NaN in the
 * data counts as not positive and cannot keep the loop going. n <= 0: x is not
 * written; m <= 0: x = 0. No work storage: x filled with NaN. */
MATVEK_API void NNLS(int m, int n, const double* E, const double* f, double* x);
/* x (n values) = argmin ||x|| subject to G*x >= h; G: m x n (m constraints),
 * h: m values, both only read. Solved through the dual problem
 * min ||[G^T; h^T]*u - (0, ..., 0, 1)||, u >= 0 (NNLS). When 1 - h^T*u vanishes
 * to rounding (|.| <= 10*2^-52) the constraints are incompatible: vkerr(2,
 * "ldp") and x filled with NaN. The relative accuracy falls like
 * eps * ||x||^2 (for G and h of order 1), so a problem whose solution has a
 * norm of about 2e7 or more is reported as incompatible. m <= 0: x = 0. No work
 * storage: x filled with NaN. */
MATVEK_API void LDP(int m, int n, const double* G, const double* h, double* x);
/* x (n values) = argmin ||E*x - f|| subject to G*x >= h; E: m x n of full
 * column rank with m >= n (as SVDs requires; neither is checked, a zero
 * singular value gives Inf/NaN), f: m values, G: mc x n, h: mc values, all
 * only read. Turned into a least distance problem with E = U*diag(q)*V^T
 * (SVDs) and solved by LDP; incompatible constraints: vkerr(2, "ldp") from LDP
 * and x filled with NaN. mc = 0: the least-squares solution. No work storage:
 * x filled with NaN. */
MATVEK_API void IELS(int m, int mc, int n, const double* E, const double* G, const double* f, const double* h, double* x);

#ifdef __cplusplus
}
#endif

#endif /* MATVEK_H */
