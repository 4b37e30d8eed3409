// Scaling of a matrix into the range where a decomposition's sums of squares
// neither fall below its Householder threshold nor overflow, as the LAPACK
// drivers do before theirs: a matrix whose largest |entry| lies outside
// [2^kLow, 2^kHigh] is multiplied by a power of two that brings that entry
// just inside, and the results that scale with the matrix (singular values,
// eigenvalues, tridiagonal elements, U^T*B) are multiplied back. Powers of two
// keep every scaled number exact unless it leaves the normal range, and a
// matrix inside the range is not touched at all, so its results stay bit for
// bit the same.
//
// The range is the drivers' [smlnum, 1/smlnum] with smlnum = sqrt(t) / eps,
// where t is the library's Householder threshold 2^-970 (LAPACK's is the
// smallest normalised double) and eps = 2^-52: inside it every entry down to
// eps times the largest still has a square above the threshold, so a skipped
// step drops nothing beyond rounding, and sums of squares of up to 2^100
// entries stay finite.
//
// Internal to Matvek: included only by the library's own sources.
#ifndef NUMLIB_SAFE_SCALE_H
#define NUMLIB_SAFE_SCALE_H

#include <cmath>
#include <cstddef>

namespace safe_scale {

inline constexpr int kLow = -433;   // sqrt(2^-970) / 2^-52 = 2^-433
inline constexpr int kHigh = 433;

// The exponent k for which 2^k * largest lies in [2^kLow, 2^kHigh]: 0 when
// it does already, or when largest is 0, NaN or infinite (nothing to gain).
inline int Exponent(double largest) {
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  const int e = std::ilogb(largest);  // largest = f * 2^e, 1 <= f < 2
  if (e < kLow) return kLow - e;           // to [2^kLow, 2^(kLow+1))
  if (e >= kHigh) return kHigh - 1 - e;    // to [2^(kHigh-1), 2^kHigh)
  return 0;
}

// The largest |x| over rows x cols elements (row length ld); NaN when one is
// NaN.
inline double LargestAbs(int rows, int cols, const double* x, std::ptrdiff_t ld) {
  double largest = 0.0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double v = std::fabs(x[r * ld + c]);
      if (std::isnan(v)) return v;
      if (v > largest) largest = v;
    }
  return largest;
}

// Multiplies rows x cols elements (row length ld) by 2^k.
inline void Scale(int rows, int cols, double* x, std::ptrdiff_t ld, int k) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) x[r * ld + c] = std::ldexp(x[r * ld + c], k);
}

}  // namespace safe_scale

#endif  // NUMLIB_SAFE_SCALE_H
