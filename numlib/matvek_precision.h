// The precision of the doubles every routine works in, one home for the
// library, the fitting engine and the report.
//
// Internal: header-only (nothing here is exported from libmatvek.so).
#ifndef NUMLIB_MATVEK_PRECISION_H
#define NUMLIB_MATVEK_PRECISION_H

namespace matvek_precision {

// 2^-52 = 2.220446049250313e-16: the distance from 1 to the next larger
// double, the relative precision of a double.
inline constexpr double kEpsilon = 0x1p-52;

}  // namespace matvek_precision

#endif  // NUMLIB_MATVEK_PRECISION_H
