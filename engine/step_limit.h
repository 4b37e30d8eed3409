// The largest change of a log constant in one step of the minimiser. Where
// the data hardly depend on a constant (a complex so strong that every point
// is saturated, a species that never forms) the criterion is flat along it,
// the information matrix nearly singular there, and the Newton or
// Gauss-Newton step along that direction enormous: thousands of log units,
// far beyond any constant an equilibrium can be computed with, so that the
// fit ends on values that are not numbers. Shortening such a step keeps the
// fit where the model can be evaluated; it then stops on the flat criterion
// with a constant the data do not bound, which the determinability and the
// profile intervals report as such.
#pragma once

namespace kvorn {

// The largest change of a refined log constant in one step: 5 decimal log
// units, in the natural logarithms the minimiser works in.
inline constexpr double kLargestLogStep = 5.0 * 2.302585092994046;

// Shortens the step of the path theta(lambda) = theta0 - lambda (p + lambda q)
// so that no parameter moves by more than kLargestLogStep at lambda = 1 (or
// any smaller lambda): p is multiplied by c and q by c^2, which keeps the
// path and only takes less of it, with c = kLargestLogStep / max(|p_i| + |q_i|)
// when that is below 1. Steps within the limit, and steps that are not
// numbers, are left as they are. p and q hold sv values each.
void LimitLogStep(int sv, double* p, double* q);

}  // namespace kvorn
