#include "engine/step_limit.h"

#include <cmath>

namespace kvorn {

void LimitLogStep(int sv, double* p, double* q) {
  double largest = 0.0;
  for (int i = 0; i < sv; ++i) largest = std::fmax(largest, std::fabs(p[i]) + std::fabs(q[i]));
  if (!(largest > kLargestLogStep) || !std::isfinite(largest)) return;
  const double c = kLargestLogStep / largest;
  for (int i = 0; i < sv; ++i) {
    p[i] *= c;
    q[i] *= c * c;
  }
}

}  // namespace kvorn
